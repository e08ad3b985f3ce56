-- A script that never loads VeskaService: its host serves nothing.
host.after(600000, function() end)
