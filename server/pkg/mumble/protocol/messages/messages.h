// All control-channel records in one include: the Message interface and
// common codec rules (message.h), the session records (session.h), the
// channel, user and chat records (channel_user.h) and CryptSetup
// (crypt_setup.h).
#pragma once

#include "server/pkg/mumble/protocol/messages/channel_user.h"
#include "server/pkg/mumble/protocol/messages/crypt_setup.h"
#include "server/pkg/mumble/protocol/messages/message.h"
#include "server/pkg/mumble/protocol/messages/session.h"
