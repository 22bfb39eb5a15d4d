// Linking a new companion device: the QR texts, the checks of the account's signed device
// identity and the device's countersignature, the QR channel's items, and the key derivations of
// pairing by phone code and by passkey. The Client's pairing members (client.hpp) use these; they
// are free functions so tests can check them against a phone of their own.
//
// Signed device identity (ADVSignedDeviceIdentity), as the phone sends it inside an HMAC
// container (ADVSignedDeviceIdentityHMAC keyed with the device's ADV secret):
//   account signature = XEdDSA(account key, prefix ‖ details ‖ device identity public key)
//                       prefix 6,0 (6,5 when the device is hosted)
//   device signature  = XEdDSA(device identity key, 6,1 ‖ details ‖ device identity public key ‖
//                       account signature key)
//   container HMAC    = HMAC-SHA256(ADV secret, [6,5 when the container is hosted] ‖ details)
//
// QR text: "https://wa.me/settings/linked_devices#" ref "," noise-pub "," identity-pub ","
// adv-secret "," client-type, the three keys in standard base64 with padding. The text holds the
// ADV secret, which authenticates the pairing: it is shown, never logged.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "tandri/types/events/events.hpp"
#include "tandri/util/clock.hpp"
#include "tandri/util/keys.hpp"

#include <array>
#include <string>
#include <string_view>

namespace WAAdv {
class ADVSignedDeviceIdentity;
}

namespace tandri {

inline constexpr std::array<uint8_t, 2> AdvAccountSignaturePrefix = {6, 0};
inline constexpr std::array<uint8_t, 2> AdvHostedAccountSignaturePrefix = {6, 5};
inline constexpr std::array<uint8_t, 2> AdvDeviceSignaturePrefix = {6, 1};

// One character per client kind (getQRClientType).
using PairClientType = std::string;

std::string makeQRData(pv::ByteView ref, const Key32& noisePub, const Key32& identityPub, pv::ByteView advSecret,
                       std::string_view clientType);

// HMAC of the container, compared in constant time after the lengths.
bool checkIdentityHMAC(pv::ByteView advSecret, pv::ByteView details, pv::ByteView mac, bool hosted);
pv::Bytes identityHMAC(pv::ByteView advSecret, pv::ByteView details, bool hosted);
// False unless the account signature key has 32 bytes and the signature 64.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& id, const KeyPair& identity, bool hosted);
Signature64 generateDeviceSignature(const WAAdv::ADVSignedDeviceIdentity& id, const KeyPair& identity);
// The messages the two signatures cover (the fake phone signs and checks the same bytes).
pv::Bytes accountSignatureMessage(pv::ByteView details, const Key32& deviceIdentityPub, bool hosted);
pv::Bytes deviceSignatureMessage(pv::ByteView details, const Key32& deviceIdentityPub, pv::ByteView accountKey);

// Whether the stanza's "from" is the server (ServerJID); `from` gets the sender either way.
bool isFromServer(const Node& node, JID& from);

// --- QR channel items ------------------------------------------------------------------------

struct QRChannelItem {
  std::string Event;
  pv::Error Error;
  std::string Code;
  Duration Timeout{};
  std::shared_ptr<const events::PairPasskeyRequest> PasskeyRequest;
  std::shared_ptr<const events::PairPasskeyConfirmation> PasskeyConfirmation;
};

extern const QRChannelItem QRChannelSuccess;                    // "success"
extern const QRChannelItem QRChannelTimeout;                    // "timeout"
extern const QRChannelItem QRChannelErrUnexpectedEvent;         // "err-unexpected-state"
extern const QRChannelItem QRChannelClientOutdated;             // "err-client-outdated"
extern const QRChannelItem QRChannelScannedWithoutMultidevice;  // "err-scanned-without-multidevice"

// --- phone code and passkey ------------------------------------------------------------------

inline constexpr uint32_t LinkCodePBKDF2Iterations = 131072;  // 2^17

// The phone's ephemeral public key from the 80 bytes (at least) of
// "link_code_pairing_wrapped_primary_ephemeral_pub": salt (0-31), counter-mode IV (32-47), the
// encrypted key (48-79), under PBKDF2(linking code, salt).
[[nodiscard]] pv::Result<Key32> unwrapPrimaryEphemeral(std::string_view linkingCode, pv::ByteView wrapped);
// The key-bundle key and the new ADV secret of a phone-code pairing.
pv::SecureBytes linkCodeKeyBundleKey(const Key32& ephemeralShared, pv::ByteView salt);
pv::SecureBytes linkCodeAdvSecret(const Key32& ephemeralShared, const Key32& identityShared, pv::ByteView seed);

// Base32 with the alphabet "123456789ABCDEFGHJKLMNPQRSTVWXYZ" and "=" as fill.
std::string linkingBase32(pv::ByteView data);
// "XXXX-XXXX" from the phone's nonce and the digest of companion nonce ‖ phone public key.
std::string passkeyConfirmationCode(pv::ByteView companionNonce, pv::ByteView phonePublicKey, pv::ByteView phoneNonce);
pv::SecureBytes passkeyEncryptionKey(const Key32& shared, int deviceType, std::string_view pairingRef);
pv::SecureBytes passkeyHandoffKey(pv::ByteView advSecret);

}  // namespace tandri
