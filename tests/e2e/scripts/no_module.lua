-- A script that defines a handler but never loads VeskaService.
VeskaService = {Record = function() end}
print("ready")
