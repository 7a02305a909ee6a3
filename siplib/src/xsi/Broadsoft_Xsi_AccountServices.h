// Broadsoft_Xsi_AccountServices.h: the XSI objects of one account, built
// together over one shared request framework (`Hidden::Shared`): BroadWorks
// Anywhere, the busy-lamp field, the on/off services and the user's service
// list. The account's agent builds
// the set when the account has an XSI root URL, reads `userServices`, and
// replaces the whole set after a failed services request.
// Owns: every member; each holds its own reference to the shared object,
//   which goes with the last of them. Members are destroyed in the reverse
//   order of their construction.
// Thread: loop-bound: the communicator's dispatcher thread.
// Errors: construction throws only on allocation failure.
#pragma once

#include "Broadsoft_Xsi_Anywhere.h"
#include "Broadsoft_Xsi_Blf.h"
#include "Broadsoft_Xsi_OnOffServices.h"
#include "Broadsoft_Xsi_Shared.h"
#include "Broadsoft_Xsi_UserServices.h"
#include "orv_net_communicator2.h"
#include "orv_string.h"

namespace Broadsoft::Xsi {

class AccountServices : orv::noncopyable {
 public:
  // `comm` must outlive the set.
  AccountServices(orv::network::communicator2& comm, const Settings& settings, orv::string_const_ref name);

  const orv::shared_ptr<Hidden::Shared>& shared() const noexcept { return m_shared; }
  Anywhere& anywhere() noexcept { return m_anywhere; }
  Blf& blf() noexcept { return m_blf; }
  OnOffServicesManager& onOffServices() noexcept { return m_onOffServices; }
  UserServices& userServices() noexcept { return m_userServices; }

 private:
  orv::shared_ptr<Hidden::Shared> m_shared;
  Anywhere m_anywhere;
  Blf m_blf;
  OnOffServicesManager m_onOffServices;
  UserServices m_userServices;
};

}  // namespace Broadsoft::Xsi
