// Msrp_Core.h: the MSRP stack (RFC 4975, with relays of RFC 4976) as the
// layers above include it: URIs and paths (Msrp_Uri.h), the message format
// and framing (Msrp_Message.h), the shared connection to the first relay
// (Msrp_Shared.h), sessions with their relay authentication
// (Msrp_Session.h), the user agent that makes them (Msrp_UserAgent.h), and
// whole messages and transfers over chunks (Msrp_BinaryMessage.h).
// Each header states its own contract.
#pragma once

#include "Msrp_BinaryMessage.h"
#include "Msrp_Message.h"
#include "Msrp_Session.h"
#include "Msrp_Shared.h"
#include "Msrp_Uri.h"
#include "Msrp_UserAgent.h"
