// Another own device of the account on the loopback server's collections: it holds the same
// app-state keys, seals patches on its own idea of a collection (as the phone does) and reads
// back, verified, every patch the server stores, so a test sees exactly what the client sent.
// Its stores live in memory; one collection state per name, advanced by what it pushes or reads.
#pragma once

#include "tandri/appstate/processor.hpp"
#include "testing/fakeappstate/fake_appstate.hpp"

#include <memory>

namespace tandri::appstate::testsupport {
class MemoryStores;
}

namespace tandri::testing {

// A mutation's index elements joined by single spaces ("archive 123@s.whatsapp.net"), as tests
// and the fakewa program show them.
std::string indexText(const appstate::Mutation& m);
std::vector<std::string> indexTexts(const std::vector<appstate::Mutation>& ms);

class OtherDevice {
 public:
  explicit OtherDevice(Clock& clock = Clock::real());
  ~OtherDevice();

  void addKey(const pv::Bytes& keyID, const pv::Bytes& keyData);
  // Seals `info` for the collection's next version with `keyID` and stores it on the server.
  pv::Status push(FakeAppState& server, appstate::PatchInfo info, const pv::Bytes& keyID);
  // The snapshot of a collection that held nothing before `info`: its records sealed with `keyID`
  // at version 1, with its MAC. The device's own state of `name` moves to that version; the same
  // records are also stored on the server as patch 1, so later patches line up.
  pv::Result<appstate::SyncdSnapshot> snapshot(FakeAppState& server, appstate::PatchInfo info, const pv::Bytes& keyID);
  // Decodes and verifies the server's patches of `name` that this device has not seen yet.
  pv::Result<std::vector<appstate::Mutation>> read(FakeAppState& server, const WAPatchName& name);

 private:
  std::shared_ptr<appstate::testsupport::MemoryStores> stores_;
  std::unique_ptr<appstate::Processor> proc_;
};

}  // namespace tandri::testing
