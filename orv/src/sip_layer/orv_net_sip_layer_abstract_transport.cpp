#include "orv_net_sip_layer_abstract_transport.h"

namespace orv::network::sip::layer {

bool abstract_transport::error_info::concerns(string_const_ref transport_name, string_const_ref host,
                                              string_const_ref port) const noexcept {
  if (string_const_ref(transport) != transport_name) return false;
  for (const address_entry& entry : addresses) {
    if (string_const_ref(entry.host) == host && string_const_ref(entry.port) == port) return true;
  }
  return false;
}

}  // namespace orv::network::sip::layer
