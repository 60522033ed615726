// The per-packet cost of the voice paths through a whole session: received
// UDP datagrams (receive, decrypt, parse, callback) and sent frames.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "client/mumblelib/internal/session.h"
#include "client/mumblelib/internal/tables.h"
#include "client/mumblelib/internal/testing.h"
#include "server/pkg/mumble/audio/audio.h"
#include "server/pkg/mumble/protocol/messages/messages.h"

namespace mumblelib::internal {
namespace {

namespace msg = mumble::protocol::messages;
namespace proto = mumble::protocol;
namespace crypto = mumble::crypto;
using Bytes = std::vector<std::uint8_t>;

class CountingCallbacks : public testing::RecordingCallbacks {
 public:
  void OnVoicePacket(std::uint32_t, std::int64_t, std::span<const std::uint8_t>) override { ++voice; }
  std::atomic<std::int64_t> voice{0};
};

// A session connected to a scripted server in secure mode, with the server's
// UDP socket on loopback and the client's UDP address learnt from its ping.
struct Rig {
  Rig() {
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t len = sizeof in;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&in), &len);
    NetAddr server = NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&in), len);
    int size = 8 << 20;
    ::setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    Timing t;
    t.udpPing = std::chrono::milliseconds(20);
    session = std::make_unique<Session>(
        &events, Logger([] { return std::chrono::system_clock::now(); }, [](std::string_view) {}),
        [this, server](std::string_view, std::int64_t, std::shared_ptr<Cancel> cancel, DialTrust*,
                       std::shared_ptr<Transport>* out) {
          *out = std::make_shared<testing::MemoryTransport>(peer.toClient, peer.fromClient, cancel, server);
          return Error();
        },
        t);
    session->Connect("localhost", 64738, "bench", "");
    proto::MessageType type;
    Bytes payload;
    peer.Next(&type, &payload);
    peer.Send(proto::MessageVersion, msg::Version());
    peer.Next(&type, &payload);
    msg::CryptSetup setup;
    setup.Key = Bytes(32, 7);
    peer.Send(proto::MessageCryptSetup, setup);
    peer.Send(proto::MessageServerSync, msg::ServerSync());
    serverCrypt.SetKey(Bytes(32, 7), {}, {});
    Bytes ping(64);
    sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(udp, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    (void)n;
    client = NetAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sl).ToSockaddr6();
    std::memcpy(&clientV4.sin_addr, reinterpret_cast<const std::uint8_t*>(&client.sin6_addr) + 12, 4);
    clientV4.sin_family = AF_INET;
    clientV4.sin_port = client.sin6_port;
  }
  ~Rig() {
    session.reset();
    ::close(udp);
  }
  void SendVoice(std::int64_t seq, std::size_t opus) {
    Bytes frame(opus, 0x55);
    Bytes packet = mumble::audio::BuildPacket(mumble::audio::CodecOpus, 0, seq, frame);
    packet.insert(packet.begin() + 1, 9);  // the talker's session
    Bytes datagram(packet.size() + crypto::kSecureOverhead);
    serverCrypt.Encrypt(datagram, packet);
    ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&clientV4),
             sizeof clientV4);
  }

  CountingCallbacks events;
  testing::ScriptedPeer peer;
  std::unique_ptr<Session> session;
  crypto::CryptState serverCrypt{crypto::ModeSecure};
  int udp;
  sockaddr_in6 client{};
  sockaddr_in clientV4{};
};

// Datagrams of a 60-byte Opus frame, sent in bursts of 50 and waited for.
void BM_ReceiveUdpVoice(benchmark::State& state) {
  Rig rig;
  std::int64_t seq = 0;
  for (auto _ : state) {
    std::int64_t want = rig.events.voice.load() + 50;
    for (int i = 0; i < 50; ++i) rig.SendVoice(seq++, 60);
    while (rig.events.voice.load() < want) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_ReceiveUdpVoice)->UseRealTime();

// The caller's cost of one 60-byte frame for the tunnel (no echo has
// arrived): it is queued for the connection's writer, which drops the oldest
// frames while the loop outpaces it.
void BM_SendVoiceFrameTunnel(benchmark::State& state) {
  Rig rig;
  Bytes opus(60, 0x33);
  std::thread drain([&] {
    proto::MessageType type;
    Bytes payload;
    while (rig.peer.Next(&type, &payload, std::chrono::seconds(2))) {
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(rig.session->SendVoiceFrame(opus));
  rig.session->Disconnect();
  drain.join();
}
BENCHMARK(BM_SendVoiceFrameTunnel);

// The users table text that every UserState sends again, for 50 users with
// a 4 KiB picture each.
void BM_UsersJSON(benchmark::State& state) {
  Tables t;
  for (std::uint32_t s = 0; s < 50; ++s) {
    msg::UserState u;
    u.Session = s;
    u.Name = "user" + std::to_string(s);
    u.Texture = Bytes(4096, 0xAB);
    u.SetFields = msg::UserStateSetName | msg::UserStateSetTexture;
    t.ApplyUserState(u);
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.UsersJSON());
}
BENCHMARK(BM_UsersJSON);

}  // namespace
}  // namespace mumblelib::internal
