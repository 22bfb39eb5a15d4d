// libFuzzer target: the server's pairing queries. Each input is a received frame (flag byte and
// node) handed to the iq handler, as the node dispatch hands it: it checks that the server sent
// the query; a "pair-device" query becomes codes (its acknowledgement fails: not connected); a
// "pair-success" query starts the pairing task, which the target waits for. A "pair-success" is
// then also read as the pairing handler reads it and run through the pairing steps inline with
// the HMAC and the account signature made anew over the input's own identity records, as a phone
// that knows the secrets would, so that the decoding, the address check, the countersignature and
// the store steps (which fail) see fuzzed input too. Oracle: no crash, leak or sanitizer report.
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/pair.hpp"
#include "tandri/proto/waAdv/WAAdv.pb.h"

namespace {

using namespace tandri;

struct Rig {
  std::shared_ptr<Client> cli = fuzz::makeClient();
  KeyPair account = NewKeyPair();
  Rig() {
    cli->Store->ID.reset();  // an unpaired device
    cli->Store->AdvSecretKey = pv::SecureBytes(32);
  }
};

// The container with a valid HMAC and account signature over the input's identity, or none when
// its records do not decode.
std::optional<pv::Bytes> resigned(const Rig& rig, pv::ByteView container) {
  WAAdv::ADVSignedDeviceIdentityHMAC c;
  WAAdv::ADVSignedDeviceIdentity id;
  if (!c.ParseFromArray(container.data(), static_cast<int>(container.size())) || !id.ParseFromString(c.details())) {
    return std::nullopt;
  }
  WAAdv::ADVDeviceIdentity details;
  bool hostedDevice = details.ParseFromString(id.details()) && details.devicetype() == WAAdv::HOSTED;
  id.set_accountsignaturekey(std::string(rig.account.Pub.begin(), rig.account.Pub.end()));
  Signature64 sig = signMessage(rig.account.Priv, accountSignatureMessage(pv::view(id.details()), rig.cli->Store->IdentityKey.Pub, hostedDevice));
  id.set_accountsignature(std::string(sig.begin(), sig.end()));
  c.set_details(id.SerializeAsString());
  pv::Bytes mac = identityHMAC(rig.cli->Store->AdvSecretKey.view(), pv::view(c.details()), c.accounttype() == WAAdv::HOSTED);
  c.set_hmac(std::string(mac.begin(), mac.end()));
  std::string out = c.SerializeAsString();
  return pv::Bytes(out.begin(), out.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  Client& cli = *rig.cli;
  const Context ctx = Context::background();
  auto node = fuzz::frameNode(data, size);
  if (!node) return 0;
  const NodeList& kids = (*node)->GetChildren();
  cli.handleIQ(ctx, *node);
  if (!cli.tasks().wait(std::chrono::seconds(10))) __builtin_trap();  // the pairing task
  cli.Store->ID.reset();
  cli.Store->Account.reset();
  if (kids.size() == 1 && kids.front().Tag == "pair-success") {
    auto req = cli.readPairSuccess(**node);
    if (!req) return 0;
    if (auto again = resigned(rig, req->deviceIdentity)) {
      req->deviceIdentity = std::move(*again);
      (void)cli.handlePair(ctx, *req);
    }
    cli.Store->ID.reset();
    cli.Store->Account.reset();
  }
  return 0;
}
