// orv_net_dns_preprocessor.h: the hooks the communicator consults before
// it resolves a name: `dns::preprocessor`, which may answer a query itself
// (provisioning installs one), and `dns::query_observer`, which is told of
// every query.
// Thread: loop-bound (the communicator's thread).
// Errors: a hook that has no answer returns null; hooks must not throw.
#pragma once

#include "orv_array.h"
#include "orv_auto_ptr.h"
#include "orv_net_dns_records.h"
#include "orv_string.h"
#include "orv_types.h"

namespace orv::network::dns {

class preprocessor {
 public:
  virtual ~preprocessor() = default;
  // The answer for `name`; null: ask the next source.
  virtual auto_ptr<array<a::record>> resolve_a(string_const_ref name) = 0;
  virtual auto_ptr<array<aaaa::record>> resolve_aaaa(string_const_ref name) = 0;
  virtual auto_ptr<array<srv::record>> resolve_srv(string_const_ref name) = 0;
  // No query of the communicator asks for MX records.
  virtual auto_ptr<array<mx::record>> resolve_mx(string_const_ref name) = 0;
  virtual auto_ptr<array<naptr::record>> resolve_naptr(string_const_ref name) = 0;
};

class query_observer {
 public:
  virtual ~query_observer() = default;
  // Before each query: its name and record type (RFC 1035 numbers).
  virtual void observe(string_const_ref name, u32 type) = 0;
};

}  // namespace orv::network::dns
