// MumbleClient forwards to the session, which holds all of the logic.
#include "client/mumblelib/client.h"

#include "client/mumblelib/internal/session.h"

namespace mumblelib {

class MumbleClient::Impl {
 public:
  explicit Impl(ClientCallbacks* callbacks)
      : session(callbacks, internal::Logger::Stderr()) {}
  internal::Session session;
};

std::unique_ptr<MumbleClient> MumbleClient::NewClient(ClientCallbacks* callbacks) {
  return std::unique_ptr<MumbleClient>(new MumbleClient(std::make_unique<Impl>(callbacks)));
}

MumbleClient::MumbleClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MumbleClient::~MumbleClient() = default;

Error MumbleClient::Connect(std::string_view host, std::int64_t port, std::string username,
                            std::string password) {
  return impl_->session.Connect(host, port, std::move(username), std::move(password));
}
void MumbleClient::Disconnect() { impl_->session.Disconnect(); }
Error MumbleClient::SendSelfMute(bool mute) { return impl_->session.SendSelfMute(mute); }
Error MumbleClient::SendSelfDeaf(bool deaf) { return impl_->session.SendSelfDeaf(deaf); }
int MumbleClient::GetConnectionState() { return impl_->session.GetConnectionState(); }
void MumbleClient::SetVoiceDebug(bool enabled) { impl_->session.SetVoiceDebug(enabled); }
std::string MumbleClient::GetChannelsJSON() { return impl_->session.GetChannelsJSON(); }
std::string MumbleClient::GetUsersJSON() { return impl_->session.GetUsersJSON(); }
void MumbleClient::SetVoiceTarget(std::uint8_t target) { impl_->session.SetVoiceTarget(target); }
Error MumbleClient::SendVoiceFrame(std::span<const std::uint8_t> opus) {
  return impl_->session.SendVoiceFrame(opus);
}
void MumbleClient::AdvanceVoiceSequence() { impl_->session.AdvanceVoiceSequence(); }

}  // namespace mumblelib
