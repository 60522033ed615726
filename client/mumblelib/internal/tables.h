// The server's channel and user tables as the client keeps them, and the
// JSON array text in which a whole table leaves kivo-bridge:
//   [{"ID":5,"ParentID":0,"Name":"","Description":"","Position":0,
//     "MaxUsers":0,"Temporary":false,"Links":null}]
// compact, every key of the record in record order, texts escaped like the
// stdio lines, Links null for a channel without a list and Texture (base64)
// null for a user without picture bytes. Entries come in no defined order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/pkg/mumble/protocol/messages/channel_user.h"

namespace mumblelib::internal {

struct ChannelInfo {
  std::uint32_t ID = 0;
  std::uint32_t ParentID = 0;
  std::string Name;
  std::string Description;
  std::int32_t Position = 0;
  std::uint32_t MaxUsers = 0;
  bool Temporary = false;
  std::vector<std::uint32_t> Links;  // empty: no list (written as null)
  // The server restricts entering and says this client may not (both flags
  // as last announced): written as a last member "CanEnter":false, and only
  // then, so that every other channel's record stays as it was.
  bool EnterRestricted = false;
  bool CanEnter = false;
  bool Refused() const { return EnterRestricted && !CanEnter; }
};

struct UserInfo {
  std::uint32_t Session = 0;
  std::uint32_t UserID = 0;
  std::string Name;
  std::uint32_t ChannelID = 0;
  bool Mute = false;
  bool Deaf = false;
  bool SelfMute = false;
  bool SelfDeaf = false;
  bool Suppress = false;
  bool PrioritySpeaker = false;
  bool Recording = false;
  std::vector<std::uint8_t> Texture;  // empty: no picture (written as null)
  std::string Comment;
};

// Both tables. Not locked: the session guards it with its own lock. The
// session clears them at every connect, so nothing of an earlier server is
// kept.
class Tables {
 public:
  // Updates (or creates, from the defaults) the entry of m.ChannelID: only
  // the fields whose presence bit is set change, as servers send a changed
  // channel with only what changed. Links: a non-empty list replaces the
  // stored one, then LinksAdd and LinksRemove change it.
  void ApplyChannelState(const mumble::protocol::messages::ChannelState& m);
  // Deletes the channel if present.
  void RemoveChannel(std::uint32_t id) { channels_.erase(id); }

  // Updates (or creates) the entry of m.Session: only the fields whose
  // presence bit is set change, a set bit with a false or empty value
  // included.
  void ApplyUserState(const mumble::protocol::messages::UserState& m);

  bool HasChannel(std::uint32_t id) const { return channels_.count(id) != 0; }

  // Deletes the user if present.
  void RemoveUser(std::uint32_t session) { users_.erase(session); }
  // The name of user `session`; empty when the table lacks it.
  std::string UserName(std::uint32_t session) const;

  // Empties both tables.
  void Clear() {
    channels_.clear();
    users_.clear();
  }
  bool Empty() const { return channels_.empty() && users_.empty(); }

  // The channel of user `session`, 0 (the root) when the table lacks it.
  std::uint32_t UserChannel(std::uint32_t session) const;

  std::string ChannelsJSON() const;
  std::string UsersJSON() const;

 private:
  std::map<std::uint32_t, ChannelInfo> channels_;
  std::map<std::uint32_t, UserInfo> users_;
};

}  // namespace mumblelib::internal
