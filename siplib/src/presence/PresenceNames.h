// PresenceNames.h: the element, attribute and namespace texts of the
// presence documents (RFC 3858, 4745, 4826, 5025 and the OMA XDM
// extensions), shared by the model, the intake and the builders. Each is
// made once, outside the string pool, and copies of it touch no count.
// Thread: constants, read from any thread after static initialisation.
#pragma once

#include "orv_stable_string.h"

namespace PresenceNames {

#define PRESENCE_NAME(constant, text) inline const orv::stable_string constant = orv::stable_string::immortal(text);

// Resource lists (RFC 4826 section 3) and the store.
PRESENCE_NAME(kResourceLists, "resource-lists")
PRESENCE_NAME(kList, "list")
PRESENCE_NAME(kEntry, "entry")
PRESENCE_NAME(kExternal, "external")
PRESENCE_NAME(kDisplayName, "display-name")
PRESENCE_NAME(kName, "name")
PRESENCE_NAME(kUri, "uri")
PRESENCE_NAME(kAnchor, "anchor")
PRESENCE_NAME(kXmlns, "xmlns")
PRESENCE_NAME(kXmlnsXd, "xmlns:xd")
PRESENCE_NAME(kResourceListsNamespace, "urn:ietf:params:xml:ns:resource-lists")
PRESENCE_NAME(kXcapDirectoryNamespace, "urn:oma:xml:xdm:xcap-directory")

// RLS services (RFC 4826 section 4).
PRESENCE_NAME(kRlsServices, "rls-services")
PRESENCE_NAME(kRlsServicesNamespace, "urn:ietf:params:xml:ns:rls-services")
PRESENCE_NAME(kService, "service")
PRESENCE_NAME(kPackage, "package")

// Presence rules (RFC 4745, RFC 5025, OMA common policy).
PRESENCE_NAME(kRuleset, "cp:ruleset")
PRESENCE_NAME(kXmlnsCp, "xmlns:cp")
PRESENCE_NAME(kXmlnsPr, "xmlns:pr")
PRESENCE_NAME(kXmlnsOcp, "xmlns:ocp")
PRESENCE_NAME(kCommonPolicyNamespace, "urn:ietf:params:xml:ns:common-policy")
PRESENCE_NAME(kPresRulesNamespace, "urn:ietf:params:xml:ns:pres-rules")
PRESENCE_NAME(kOmaCommonPolicyNamespace, "urn:oma:xml:xdm:common-policy")
PRESENCE_NAME(kRule, "cp:rule")
PRESENCE_NAME(kId, "id")
PRESENCE_NAME(kOmaEntry, "ocp:entry")
PRESENCE_NAME(kAnc, "anc")
PRESENCE_NAME(kConditions, "cp:conditions")
PRESENCE_NAME(kIdentity, "cp:identity")
PRESENCE_NAME(kOne, "cp:one")
PRESENCE_NAME(kMany, "cp:many")
PRESENCE_NAME(kExcept, "cp:except")
PRESENCE_NAME(kActions, "cp:actions")
PRESENCE_NAME(kSubHandling, "pr:sub-handling")
PRESENCE_NAME(kTransformations, "cp:transformations")
PRESENCE_NAME(kProvideAllAttributes, "pr:provide-all-attributes")

// Watcher information (RFC 3858 section 4).
PRESENCE_NAME(kWatcherInfoNamespace, "urn:ietf:params:xml:ns:watcherinfo")
PRESENCE_NAME(kWatcherInfo, "wi:watcherinfo")
PRESENCE_NAME(kWatcherList, "wi:watcher-list")
PRESENCE_NAME(kWatcher, "wi:watcher")
PRESENCE_NAME(kVersion, "version")
PRESENCE_NAME(kState, "state")
PRESENCE_NAME(kResource, "resource")
PRESENCE_NAME(kStatus, "status")

#undef PRESENCE_NAME

}  // namespace PresenceNames
