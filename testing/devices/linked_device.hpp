// What pairing gives a device, for tests and benchmarks that need a linked device without pairing:
// its address and an account record with placeholder signatures of the lengths the store accepts.
#pragma once

#include "tandri/store/device.hpp"

#include <string>

namespace tandri::testing {

inline void markLinked(store::Device& d, const JID& id) {
  d.ID = id;
  WAAdv::ADVSignedDeviceIdentity a;
  a.set_details("details");
  a.set_accountsignature(std::string(64, 'a'));
  a.set_accountsignaturekey(std::string(32, 'k'));
  a.set_devicesignature(std::string(64, 'd'));
  d.Account = a;
}

}  // namespace tandri::testing
