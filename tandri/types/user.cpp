/*
 * Maps setting names to their fields and decodes two JSON records. Both parse functions read the
 * text into a JSON value, check its type, and fill a local record field by field. The first error
 * ends the work and is returned, so a caller gets a complete record or none.
 */
#include "tandri/types/user.hpp"

#include "tandri/types/json_readers.hpp"

namespace tandri {

using namespace jsoncompat;

// The result points into this object, so it is valid only as long as the object is. Names match
// exactly, including case, and callers must handle null.
PrivacySetting* PrivacySettings::field(std::string_view category) {
  if (category == PrivacySettingTypeGroupAdd) return &GroupAdd;
  if (category == PrivacySettingTypeLastSeen) return &LastSeen;
  if (category == PrivacySettingTypeStatus) return &Status;
  if (category == PrivacySettingTypeProfile) return &Profile;
  if (category == PrivacySettingTypeReadReceipts) return &ReadReceipts;
  if (category == PrivacySettingTypeCallAdd) return &CallAdd;
  if (category == PrivacySettingTypeOnline) return &Online;
  if (category == PrivacySettingTypeMessages) return &Messages;
  if (category == PrivacySettingTypeDefense) return &Defense;
  if (category == PrivacySettingTypeStickers) return &Stickers;
  return nullptr;
}

namespace jsoncompat {

pv::Status readProfilePicture(const json& j, ProfilePictureInfo& out) {
  // On an error, out may already hold the fields read before it; parseProfilePictureInfo drops its
  // local record in that case.
  if (!j.is_object()) return pv::fail(typeError(j, "ProfilePictureInfo"));
  if (auto st = readText(member(j, "url"), "url", out.URL); !st) return st;
  if (auto st = readText(member(j, "id"), "id", out.ID); !st) return st;
  if (auto st = readText(member(j, "type"), "type", out.Type); !st) return st;
  if (auto st = readText(member(j, "direct_path"), "direct_path", out.DirectPath); !st) return st;
  return readBase64(member(j, "hash"), "hash", pv::B64::Std, out.Hash);
}

}  // namespace jsoncompat

pv::Result<ProfilePictureInfo> parseProfilePictureInfo(std::string_view text) {
  auto j = parse(text);
  if (!j) return pv::fail(j.error());
  ProfilePictureInfo out;
  if (auto st = readProfilePicture(*j, out); !st) return pv::fail(st.error());
  return out;
}

pv::Result<WebAuthnPublicKey> parseWebAuthnPublicKey(std::string_view text) {
  auto j = parse(text);
  if (!j) return pv::fail(j.error());
  if (!j->is_object()) return pv::fail(typeError(*j, "WebAuthnPublicKey"));
  WebAuthnPublicKey out;
  if (auto st = readBase64(member(*j, "challenge"), "challenge", pv::B64::UrlRaw, out.Challenge); !st) return pv::fail(st.error());
  if (auto st = readInt(member(*j, "timeout"), "timeout", out.Timeout); !st) return pv::fail(st.error());
  if (auto st = readText(member(*j, "rpId"), "rpId", out.RelyingPartID); !st) return pv::fail(st.error());
  if (auto st = readText(member(*j, "userVerification"), "userVerification", out.UserVerification); !st)
    return pv::fail(st.error());
  if (const json* creds = member(*j, "allowCredentials")) {
    if (!creds->is_array()) return pv::fail(typeError(*creds, "allowCredentials"));
    for (const json& c : *creds) {
      // A null entry still adds a default credential, so the list keeps the length and order of
      // the JSON array: [null, {...}] gives two entries, the first one empty.
      AllowedCredential ac;
      if (!c.is_null()) {
        if (!c.is_object()) return pv::fail(typeError(c, "allowCredentials"));
        if (auto st = readBase64(member(c, "id"), "id", pv::B64::UrlRaw, ac.ID); !st) return pv::fail(st.error());
        if (auto st = readText(member(c, "type"), "type", ac.Type); !st) return pv::fail(st.error());
        if (const json* tr = member(c, "transports")) {
          if (!tr->is_array()) return pv::fail(typeError(*tr, "transports"));
          for (const json& t : *tr) {
            std::string s;
            // A JSON null is passed on as a null pointer rather than as a value of the wrong type.
            // If readText accepts it, the entry keeps its place in the list.
            if (auto st = readText(t.is_null() ? nullptr : &t, "transports", s); !st) return pv::fail(st.error());
            ac.Transports.push_back(std::move(s));
          }
        }
      }
      out.AllowCredentials.push_back(std::move(ac));
    }
  }
  if (const json* ext = member(*j, "extensions")) {
    if (!ext->is_object()) return pv::fail(typeError(*ext, "extensions"));
    // Extension values are kept as JSON text, whatever their type: {"a":{"b":1}} stores {"b":1}
    // under "a".
    for (auto it = ext->begin(); it != ext->end(); ++it) out.Extensions[it.key()] = dumpText(it.value());
  }
  return out;
}

}  // namespace tandri
