// Contacts: the commands over the in-memory port, the vCard reader, and the vCard folder back end.
#include "services/deskaid/Sources/DeskaidCore/contacts.hpp"
#include "services/deskaid/Sources/DeskaidCore/contacts_memory.hpp"
#include "services/deskaid/Sources/DeskaidCore/contacts_vcard.hpp"
#include "services/deskaid/Sources/DeskaidCore/vcard.hpp"
#include "services/deskaid/Sources/DeskaidCore/tests/support.hpp"

#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace deskaid {
namespace {

using V = std::vector<std::string>;
using namespace std::chrono_literals;

struct Run {
  int32_t status;
  RecordingIo io;
};

Run run(MemoryContacts& c, ContactsCommand cmd, ContactsSettings s = {}) {
  Run r{0, RecordingIo()};
  r.status = contactsCommand(cmd, c, r.io, s);
  return r;
}

TEST(ContactsTest, RecordTrimsValuesAndDropsEmptyOnes) {
  RawContact raw;
  raw.id = " id ";
  raw.fullName = "\u00a0Ann Lee\n";
  raw.given = "  ";
  raw.family = "\t";
  raw.nickname = "";
  raw.phones = {" +1 555 0100 ", "   ", "+44"};
  raw.emails = {"\n", " a@b.c"};
  raw.thumbnail = pv::Bytes{};
  ContactRecord r = makeContactRecord(raw);
  EXPECT_EQ(r.id, " id ");  // identifiers are passed on unchanged
  EXPECT_EQ(r.name, "Ann Lee");
  EXPECT_FALSE(r.given || r.family || r.nickname || r.org || r.company || r.photo);
  EXPECT_EQ(r.phones, (V{"+1 555 0100", "+44"}));
  EXPECT_EQ(r.emails, V{"a@b.c"});

  raw.isOrganization = true;
  raw.thumbnail = pv::Bytes{0xfb, 0xff};
  r = makeContactRecord(raw);
  EXPECT_EQ(r.company, true);
  EXPECT_EQ(r.photo, "+/8=");
}

TEST(ContactsTest, StatusWords) {
  MemoryContacts c;
  const std::pair<int, const char*> words[] = {
      {0, "not-determined\n"}, {1, "restricted\n"}, {2, "denied\n"}, {3, "authorized\n"}, {4, "other-4\n"}};
  for (auto [status, word] : words) {
    c.status = status;
    auto r = run(c, ContactsStatus{});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.io.stdoutText(), word);
  }
}

TEST(ContactsTest, TokenAndListingNeedAccessAndNeverAsk) {
  MemoryContacts c;
  c.status = ContactsAuthorization::notDetermined;
  c.token = pv::Bytes{1, 2};
  for (ContactsCommand cmd : {ContactsCommand(ContactsToken{}), ContactsCommand(ContactsList{true})}) {
    auto r = run(c, cmd);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.io.errors, V{"contacts-not-authorized status=not-determined"});
    EXPECT_TRUE(r.io.writes.empty());
  }
  EXPECT_EQ(c.requests, 0);

  c.status = ContactsAuthorization::authorized;
  c.token = pv::Bytes{0xfb, 0xff, 0x00};
  EXPECT_EQ(run(c, ContactsToken{}).io.stdoutText(), "+/8A\n");
  c.token.reset();
  auto none = run(c, ContactsToken{});
  EXPECT_EQ(none.status, 5);
  EXPECT_EQ(none.io.errors, V{"contacts-error no-token"});
}

TEST(ContactsTest, Authorize) {
  struct Case {
    int status;
    std::optional<bool> answer;
    std::optional<int> after;
    int32_t exit;
    std::string err;
    int requests;
  };
  const Case cases[] = {
      {3, {}, {}, 0, "", 0},
      {2, true, {}, 4, "contacts-not-authorized status=denied", 0},  // no prompt once denied
      {1, true, {}, 4, "contacts-not-authorized status=restricted", 0},
      {0, true, {}, 0, "", 1},
      {4, true, {}, 0, "", 1},  // any later status is asked again
      {0, false, 2, 4, "contacts-not-authorized status=denied", 1},  // the word read afterwards
      {0, {}, {}, 4, "contacts-not-authorized status=not-determined", 1},  // no answer in time
  };
  for (const auto& c : cases) {
    MemoryContacts m;
    m.status = c.status;
    m.answer = c.answer;
    m.statusAfterRefusal = c.after;
    auto r = run(m, ContactsAuthorize{}, ContactsSettings{20ms});
    EXPECT_EQ(r.status, c.exit) << c.status;
    EXPECT_EQ(r.io.stdoutText(), c.exit == 0 ? "authorized\n" : "");
    EXPECT_EQ(r.io.errors, c.err.empty() ? V{} : V{c.err});
    EXPECT_EQ(m.requests, c.requests);
  }
}

// A store whose answer comes from another thread after a while.
class LateAnswer final : public Contacts {
 public:
  int authorizationStatus() override { return 0; }
  void requestAccess(std::function<void(bool)> done) override {
    worker = std::thread([done] {
      std::this_thread::sleep_for(30ms);
      done(true);
    });
  }
  std::optional<pv::Bytes> currentHistoryToken() override { return {}; }
  std::optional<ContactsError> enumerate(bool, const std::function<void(const RawContact&)>&) override { return {}; }
  std::thread worker;
};

TEST(ContactsTest, AuthorizeWaitsForAnAnswerFromAnotherThread) {
  LateAnswer store;
  RecordingIo io;
  EXPECT_EQ(contactsCommand(ContactsAuthorize{}, store, io), 0);
  EXPECT_EQ(io.stdoutText(), "authorized\n");
  store.worker.join();
}

TEST(ContactsTest, ListingWritesWholeLinesInBatches) {
  MemoryContacts c;
  for (int i = 0; i < 50; ++i) {
    RawContact r;
    r.id = "id-" + std::to_string(i);
    r.given = std::string(40, 'g');
    r.thumbnail = pv::Bytes(30, 0xff);
    c.contacts.push_back(r);
  }
  auto r = run(c, ContactsList{false}, ContactsSettings{1s, 500});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(c.photosAsked, false);
  ASSERT_GT(r.io.writes.size(), 1u);
  size_t lines = 0;
  for (const auto& w : r.io.writes) {
    EXPECT_EQ(w.back(), '\n');
    // A batch is written as soon as it passes the threshold, so no batch holds much more.
    EXPECT_LT(w.size(), 500u + 200u);
    for (char ch : w) lines += ch == '\n';
  }
  EXPECT_EQ(lines, 50u);
  EXPECT_EQ(r.io.stdoutText().rfind("{\"emails\":[],\"given\":\"gggg", 0), 0u);

  MemoryContacts empty;
  auto none = run(empty, ContactsList{true});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.io.writes.empty());
}

TEST(ContactsTest, EnumerationErrorsComeAfterTheLinesAlreadyRead) {
  struct Case { ContactsError err; int32_t exit; std::string line; };
  const Case cases[] = {
      {{kContactsErrorDomain, 100}, 4, "contacts-not-authorized status=denied"},
      {{"posix", 5}, 5, "contacts-error domain=posix code=5"},
  };
  for (const auto& c : cases) {
    MemoryContacts m;
    m.contacts.emplace_back().id = "a";
    m.error = c.err;
    auto r = run(m, ContactsList{true});
    EXPECT_EQ(r.status, c.exit);
    EXPECT_EQ(r.io.stdoutText(), "{\"emails\":[],\"id\":\"a\",\"phones\":[]}\n");
    EXPECT_EQ(r.io.errors, V{c.line});
  }
}

std::vector<RawContact> parseVCards(const std::string& text, const std::string& fallbackId, bool photos) {
  std::istringstream in(text);
  std::vector<RawContact> cards;
  EXPECT_TRUE(readVCards(in, fallbackId, photos, [&](const RawContact& c) { cards.push_back(c); }));
  return cards;
}

TEST(VCardTest, ReadsTheFieldsOfEachVersion) {
  const std::string photo = pv::base64Encode(std::string("\xff\xd8\xff\xe0 jpeg bytes"));
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-1\r\nFN:Ann\r\n  Lee\r\nN:Lee;Ann;;Dr.;\r\nNICKNAME:Annie,AL\r\n"
      "ORG:Acme\\, Inc.;R&D\r\nitem1.TEL;TYPE=\"cell,voice\":+1 555 0100 \r\nTEL:\r\n"
      "EMAIL;TYPE=INTERNET:ann@example.org\r\nPHOTO;ENCODING=b;TYPE=JPEG:" + photo.substr(0, 10) + "\r\n " +
      photo.substr(10) + "\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\nVERSION:4.0\nKIND:org\nFN:Acme\nORG:Acme\nPHOTO:data:image/png;base64," + photo + "\nEND:VCARD\n"
      "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:M=C3=BCller;J=\n=C3=BCrgen\n"
      "PHOTO;VALUE=URL:http://example.org/p.jpg\nNOTE:a\\nb\nEND:VCARD\n"
      "junk line\nBEGIN:VCARD\nFN:Unfinished\n";
  auto cards = parseVCards(text, "book/a.vcf", true);
  ASSERT_EQ(cards.size(), 4u);

  const RawContact& a = cards[0];
  EXPECT_EQ(a.id, "u-1");
  EXPECT_EQ(a.fullName, "Ann Lee");
  EXPECT_EQ(a.family, "Lee");
  EXPECT_EQ(a.given, "Ann");
  EXPECT_EQ(a.nickname, "Annie");
  EXPECT_EQ(a.org, "Acme, Inc.");
  EXPECT_FALSE(a.isOrganization);
  EXPECT_EQ(a.phones, (V{"+1 555 0100 ", ""}));  // trimming and dropping belong to the record
  EXPECT_EQ(a.emails, V{"ann@example.org"});
  ASSERT_TRUE(a.thumbnail);
  EXPECT_EQ(pv::text(*a.thumbnail), "\xff\xd8\xff\xe0 jpeg bytes");

  EXPECT_TRUE(cards[1].isOrganization);
  EXPECT_EQ(cards[1].id, "book/a.vcf#1");
  EXPECT_EQ(cards[1].thumbnail, a.thumbnail);

  EXPECT_EQ(cards[2].family, "Müller");
  EXPECT_EQ(cards[2].given, "Jürgen");
  EXPECT_EQ(cards[2].fullName, "Jürgen Müller");  // composed when FN is missing
  EXPECT_FALSE(cards[2].thumbnail);               // a URL is no stored photo

  EXPECT_EQ(cards[3].fullName, "Unfinished");
  EXPECT_FALSE(parseVCards(text, "x", false)[0].thumbnail);
}

TEST(VCardTest, FolderBackEnd) {
  test::TempDir dir;
  auto book = dir / "contacts";
  VCardContacts store(book);
  // No folder yet: an empty address book that may be read.
  EXPECT_EQ(store.authorizationStatus(), ContactsAuthorization::authorized);
  int n = 0;
  EXPECT_FALSE(store.enumerate(true, [&](const RawContact&) { ++n; }));
  EXPECT_EQ(n, 0);

  test::writeFile(book / "b" / "two.vcf", "BEGIN:VCARD\nFN:Bo\nEND:VCARD\nBEGIN:VCARD\nUID:c\nEND:VCARD\n");
  test::writeFile(book / "a.VCF", "BEGIN:VCARD\nFN:Al\nEND:VCARD\n");
  test::writeFile(book / "notes.txt", "BEGIN:VCARD\nFN:Ignored\nEND:VCARD\n");
  auto before = store.currentHistoryToken();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 8u);
  EXPECT_EQ(store.currentHistoryToken(), before);

  std::vector<std::string> ids;
  EXPECT_FALSE(store.enumerate(false, [&](const RawContact& c) { ids.push_back(c.id); }));
  EXPECT_EQ(ids, (V{"a.VCF#0", "b/two.vcf#0", "c"}));

  test::writeFile(book / "a.VCF", "BEGIN:VCARD\nFN:Al B\nEND:VCARD\n");
  EXPECT_NE(store.currentHistoryToken(), before);

  // Run as root, permission bits do not stop reads; the denial mapping is only testable as a user.
  if (geteuid() != 0) {
    chmod((book / "b").c_str(), 0);
    auto err = store.enumerate(false, [](const RawContact&) {});
    chmod((book / "b").c_str(), 0755);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, kContactsErrorDomain);
    EXPECT_EQ(err->code, kContactsAccessDenied);
  }
}

}  // namespace
}  // namespace deskaid
