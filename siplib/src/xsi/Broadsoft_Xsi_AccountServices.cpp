#include "Broadsoft_Xsi_AccountServices.h"

namespace Broadsoft::Xsi {

AccountServices::AccountServices(orv::network::communicator2& comm, const Settings& settings,
                                 orv::string_const_ref name)
    : m_shared(Hidden::Shared::create(comm, settings, name)),
      m_anywhere(m_shared),
      m_blf(m_shared),
      m_onOffServices(m_shared),
      m_userServices(m_shared) {}

}  // namespace Broadsoft::Xsi
