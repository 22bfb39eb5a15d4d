// The Linux address book: vCard files in one folder tree.
//
// The folder is "$XDG_DATA_HOME/contacts" ("~/.local/share/contacts" when XDG_DATA_HOME is unset
// or not absolute), the layout that vdirsyncer, khard and other CardDAV sync tools keep: every
// file ending in ".vcf" or ".vcard" below it, in any subfolder, holds one or more cards. Files are
// read in byte order of their paths, cards in file order. Symbolic links are followed, but each
// folder and file is read once, under the first path that reaches it (a link back up the tree
// is no loop). A card's id is its UID, or its path relative to the folder plus "#" and its index
// in the file. Cards that share a UID are one contact, listed where its first card is: the
// unified result that linked cards of one person give.
//
// Access follows the file system: a missing folder is an empty, authorized address book; a
// folder that cannot be listed is "denied", as is a card file that cannot be read (the Contacts
// domain's access error). The change-history token is an 8-byte hash over every card file's
// relative path, size and modification time, so it changes whenever a card file does.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"

#include <filesystem>

namespace deskaid {

class VCardContacts final : public Contacts {
 public:
  explicit VCardContacts(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The folder of the user's address book from HOME and XDG_DATA_HOME.
  static std::filesystem::path defaultFolder();

  int authorizationStatus() override;
  void requestAccess(std::function<void(bool granted)> done) override;
  std::optional<pv::Bytes> currentHistoryToken() override;
  std::optional<ContactsError> enumerate(bool photos, const std::function<void(const RawContact&)>& each) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace deskaid
