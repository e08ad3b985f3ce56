// The channel library's reading of what a peer sends, on arbitrary byte
// streams. One server channel lives for the whole run in a private
// directory; each input is sent by a raw socket peer (a plain Unix socket
// connected to the channel's socket file, found in that directory), which
// then closes. The first input byte chooses whether a valid hello goes
// first, so that the frames behind it are reached. The server must report
// exactly one disconnect with a clean reason (closed, truncated, malformed
// or oversize; a failure only for a peer that asked for acknowledgements,
// since writing them to a peer that has closed fails), count the packets it
// handed out, and hand out only bytes that the peer sent, in order, each
// followed by a NUL.
#include <kespIPC.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kChannel = 7;
constexpr uint32_t kEventLimitMs = 10000;
// The hello a peer starts with: "KESP" and protocol version 1.
constexpr unsigned char kHello[8] = {'K', 'E', 'S', 'P', 1, 0, 0, 0};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "channel frames: %s\n", what.c_str());
    std::abort();
}

// A hello of version 2 or later asks the server for acknowledgements.
bool AsksForAcks(const std::string& stream) {
    return stream.size() >= 8 && stream.compare(0, 4, "KESP") == 0 && static_cast<unsigned char>(stream[4]) >= 2;
}

struct Server {
    ChannelHandle channel = 0;
    std::string socketPath;
};

Server& TheServer() {
    static Server* server = [] {
        auto* s = new Server;
        char dir[] = "/tmp/kesp-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) Fail("mkdtemp failed");
        setenv("KESP_IPC_DIR", dir, 1);
        s->channel = ChannelCreate(kChannel);
        if (s->channel == 0) Fail(std::string("ChannelCreate: ") + ChannelLastError());
        // The one socket in the fresh directory is the channel's.
        DIR* listing = opendir(dir);
        while (dirent* entry = readdir(listing)) {
            const std::string path = std::string(dir) + "/" + entry->d_name;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) s->socketPath = path;
        }
        closedir(listing);
        if (s->socketPath.empty()) Fail("no channel socket found");
        return s;
    }();
    return *server;
}

void SendRaw(const std::string& socketPath, const unsigned char* data, size_t size) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect failed");
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may drop the peer before the end
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& server = TheServer();
    std::string stream;
    if (size > 0 && (data[0] & 1) != 0) stream.assign(reinterpret_cast<const char*>(kHello), sizeof kHello);
    if (size > 0) stream.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    SendRaw(server.socketPath, reinterpret_cast<const unsigned char*>(stream.data()), stream.size());

    uint32_t packets = 0;
    size_t searchFrom = 0;
    for (;;) {
        const int event = ChannelWaitForEvent(server.channel, kEventLimitMs);
        if (event == KESP_EVENT_PACKET) {
            SharePacket* packet = ChannelGetRecvPacket(server.channel);
            if (packet == nullptr) Fail("a packet event without a packet");
            ++packets;
            if (packet->text == nullptr || packet->text[packet->length] != '\0') Fail("packet text not ended by NUL");
            const std::string bytes(packet->text, packet->length);
            const size_t at = stream.find(bytes, searchFrom);
            if (at == std::string::npos) Fail("packet bytes that the peer did not send in that order");
            searchFrom = at + bytes.size();
            DestroySharePacket(packet);
        } else if (event == KESP_EVENT_DISCONNECT) {
            DisconnectRecord record{};
            if (!ChannelGetDisconnect(server.channel, &record)) Fail("a disconnect event without a record");
            const bool clean = record.reason >= KESP_DISCONNECT_CLOSED && record.reason <= KESP_DISCONNECT_OVERSIZE;
            if (!clean && !((record.reason == KESP_DISCONNECT_ERROR || record.reason == KESP_DISCONNECT_ACKS_UNREAD) &&
                            AsksForAcks(stream)))
                Fail("disconnect reason " + std::to_string(record.reason));
            if (record.packets != packets)
                Fail("record counts " + std::to_string(record.packets) + " packets, " + std::to_string(packets) +
                     " were handed out");
            break;
        } else {
            Fail("event " + std::to_string(event) + " while a peer was connected");
        }
    }
    return 0;
}
