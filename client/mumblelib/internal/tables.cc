/*
 * Keeps the server's channels and users in two maps keyed by channel id and session. It folds each
 * ChannelState or UserState message into its entry and writes a whole map as one compact JSON
 * array. An Apply call creates an entry from defaults the first time it sees an id, then changes
 * only the fields whose presence bit is set. The writers build the text by hand, opening a brace
 * before the first key so that Key can decide on the comma from the last character.
 */
#include "client/mumblelib/internal/tables.h"

#include <unordered_set>

#include "client/common/base64/base64.h"
#include "client/common/jsonstring/jsonstring.h"

namespace mumblelib::internal {

namespace msg = mumble::protocol::messages;

namespace {

// Appends `"Key":` (the separating comma comes with every key but the first).
void Key(std::string* out, const char* key) {
  // Callers push the object's '{' first, so out is not empty here, and a brace as the last
  // character means no key has been written yet.
  if (out->back() != '{') out->push_back(',');
  kivo::jsonstring::Append(out, key);
  out->push_back(':');
}

void Num(std::string* out, const char* key, std::int64_t v) {
  Key(out, key);
  out->append(std::to_string(v));
}

void Bool(std::string* out, const char* key, bool v) {
  Key(out, key);
  out->append(v ? "true" : "false");
}

void Str(std::string* out, const char* key, const std::string& v) {
  Key(out, key);
  kivo::jsonstring::Append(out, v);
}

void AppendChannel(std::string* out, const ChannelInfo& c) {
  out->push_back('{');
  Num(out, "ID", c.ID);
  Num(out, "ParentID", c.ParentID);
  Str(out, "Name", c.Name);
  Str(out, "Description", c.Description);
  Num(out, "Position", c.Position);
  Num(out, "MaxUsers", c.MaxUsers);
  Bool(out, "Temporary", c.Temporary);
  Key(out, "Links");
  // An empty vector becomes null, so a channel whose links were all removed prints null, not [].
  if (c.Links.empty()) {
    out->append("null");
  } else {
    out->push_back('[');
    for (std::size_t i = 0; i < c.Links.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(std::to_string(c.Links[i]));
    }
    out->push_back(']');
  }
  // Only a refused channel gets this key, so every other record keeps the same set of keys.
  if (c.Refused()) Bool(out, "CanEnter", false);
  out->push_back('}');
}

void AppendUser(std::string* out, const UserInfo& u) {
  out->push_back('{');
  Num(out, "Session", u.Session);
  Num(out, "UserID", u.UserID);
  Str(out, "Name", u.Name);
  Num(out, "ChannelID", u.ChannelID);
  Bool(out, "Mute", u.Mute);
  Bool(out, "Deaf", u.Deaf);
  Bool(out, "SelfMute", u.SelfMute);
  Bool(out, "SelfDeaf", u.SelfDeaf);
  Bool(out, "Suppress", u.Suppress);
  Bool(out, "PrioritySpeaker", u.PrioritySpeaker);
  Bool(out, "Recording", u.Recording);
  Key(out, "Texture");
  if (u.Texture.empty()) {
    out->append("null");
  } else {
    out->push_back('"');
    out->append(kivo::base64::Encode(u.Texture));  // the alphabet needs no escaping
    out->push_back('"');
  }
  Str(out, "Comment", u.Comment);
  out->push_back('}');
}

// Records come in ascending key order, as std::map iterates. out.size() > 1 holds once any record
// follows the bracket, since each record adds at least its two braces.
template <typename Map, typename Fn>
std::string ArrayText(const Map& table, Fn append) {
  std::string out = "[";
  for (const auto& [id, entry] : table) {
    if (out.size() > 1) out.push_back(',');
    append(&out, entry);
  }
  out.push_back(']');
  return out;
}

}  // namespace

void Tables::ApplyChannelState(const msg::ChannelState& m) {
  // try_emplace default-constructs only for a new id. made says to stamp the id, which the default
  // entry holds as 0.
  auto [it, made] = channels_.try_emplace(m.ChannelID);
  ChannelInfo& c = it->second;
  if (made) c.ID = m.ChannelID;
  if (m.Has(msg::ChannelStateSetParent)) c.ParentID = m.Parent;
  if (m.Has(msg::ChannelStateSetName)) c.Name = m.Name;
  if (m.Has(msg::ChannelStateSetDescription)) c.Description = m.Description;
  if (m.Has(msg::ChannelStateSetPosition)) c.Position = m.Position;
  if (m.Has(msg::ChannelStateSetMaxUsers)) c.MaxUsers = m.MaxUsers;
  if (m.Has(msg::ChannelStateSetTemporary)) c.Temporary = m.Temporary;
  if (m.Has(msg::ChannelStateSetIsEnterRestricted)) c.EnterRestricted = m.IsEnterRestricted;
  if (m.Has(msg::ChannelStateSetCanEnter)) c.CanEnter = m.CanEnter;
  // A repeated field cannot say "empty" on the wire: only a list replaces.
  if (!m.Links.empty()) c.Links = m.Links;
  // Sets keep a long list of changes linear.
  if (!m.LinksAdd.empty()) {
    // The set is seeded with the stored list, so an id already present or repeated in LinksAdd is
    // skipped, and new ids keep their arrival order: [3,1] plus {4,3,4} gives [3,1,4].
    std::unordered_set<std::uint32_t> have(c.Links.begin(), c.Links.end());
    for (std::uint32_t add : m.LinksAdd) {
      if (have.insert(add).second) c.Links.push_back(add);
    }
  }
  // This runs after replace and add, so an id both added and removed in one message ends up gone.
  // Removing {3,1} from [3,1] leaves an empty list.
  if (!m.LinksRemove.empty()) {
    const std::unordered_set<std::uint32_t> gone(m.LinksRemove.begin(), m.LinksRemove.end());
    std::erase_if(c.Links, [&](std::uint32_t id) { return gone.count(id) != 0; });
  }
}

void Tables::ApplyUserState(const msg::UserState& m) {
  // The key is m.Session as it stands; its own presence bit is never checked.
  auto [it, made] = users_.try_emplace(m.Session);
  UserInfo& u = it->second;
  if (made) u.Session = m.Session;
  if (m.Has(msg::UserStateSetUserID)) u.UserID = m.UserID;
  if (m.Has(msg::UserStateSetName)) u.Name = m.Name;
  if (m.Has(msg::UserStateSetChannelID)) u.ChannelID = m.ChannelID;
  if (m.Has(msg::UserStateSetMute)) u.Mute = m.Mute;
  if (m.Has(msg::UserStateSetDeaf)) u.Deaf = m.Deaf;
  if (m.Has(msg::UserStateSetSelfMute)) u.SelfMute = m.SelfMute;
  if (m.Has(msg::UserStateSetSelfDeaf)) u.SelfDeaf = m.SelfDeaf;
  if (m.Has(msg::UserStateSetSuppress)) u.Suppress = m.Suppress;
  if (m.Has(msg::UserStateSetPrioritySpeaker)) u.PrioritySpeaker = m.PrioritySpeaker;
  if (m.Has(msg::UserStateSetRecording)) u.Recording = m.Recording;
  if (m.Has(msg::UserStateSetTexture)) u.Texture = m.Texture;
  if (m.Has(msg::UserStateSetComment)) u.Comment = m.Comment;
}

// A missing session and a user in channel 0 give the same result.
std::uint32_t Tables::UserChannel(std::uint32_t session) const {
  const auto it = users_.find(session);
  return it == users_.end() ? 0 : it->second.ChannelID;
}

std::string Tables::UserName(std::uint32_t session) const {
  const auto it = users_.find(session);
  return it == users_.end() ? std::string() : it->second.Name;
}

std::string Tables::ChannelsJSON() const { return ArrayText(channels_, AppendChannel); }

std::string Tables::UsersJSON() const { return ArrayText(users_, AppendUser); }

}  // namespace mumblelib::internal
