// An in-memory Contacts for tests: a fixed status, token, contact list and enumeration error, and
// a scripted answer to the permission request.
#pragma once

#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"

namespace deskaid {

class MemoryContacts final : public Contacts {
 public:
  int authorizationStatus() override { return status; }
  void requestAccess(std::function<void(bool granted)> done) override {
    ++requests;
    if (answer) {
      if (*answer) status = ContactsAuthorization::authorized;
      else if (statusAfterRefusal) status = *statusAfterRefusal;
      done(*answer);
    }
    // Without an answer the completion is dropped: the request never returns.
  }
  std::optional<pv::Bytes> currentHistoryToken() override { return token; }
  std::optional<ContactsError> enumerate(bool photos, const std::function<void(const RawContact&)>& each) override {
    photosAsked = photos;
    for (const auto& c : contacts) each(c);
    return error;
  }

  int status = ContactsAuthorization::authorized;
  std::optional<bool> answer;             // what requestAccess answers, nothing = no answer
  std::optional<int> statusAfterRefusal;  // status once the request was refused
  std::optional<pv::Bytes> token;
  std::vector<RawContact> contacts;
  std::optional<ContactsError> error;  // reported after all contacts
  int requests = 0;
  std::optional<bool> photosAsked;
};

}  // namespace deskaid
