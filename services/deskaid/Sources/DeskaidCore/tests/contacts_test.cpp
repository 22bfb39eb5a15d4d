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

namespace fs = std::filesystem;
using V = std::vector<std::string>;
using namespace std::chrono_literals;

// Exercises the path from address book to output: a store hands out RawContact values,
// makeContactRecord cleans them, and jsonLine turns each into one line of text. The command tests
// arrange a MemoryContacts, pass a command through run, and read the exit status, writes and error
// lines back. The reader tests feed vCard text to readVCards through parseVCards, while the folder
// tests write cards to a temporary directory and enumerate a VCardContacts over it. Each test
// builds its own store, so no test relies on another having run first.
struct Run {
  int32_t status;
  RecordingIo io;
};

// The store is taken by reference, so a test can change it between runs and afterwards read what
// the command did to it, such as the number of access requests.
Run run(MemoryContacts& c, ContactsCommand cmd, ContactsSettings s = {}) {
  Run r{0, RecordingIo()};
  r.status = contactsCommand(cmd, c, r.io, s);
  return r;
}

TEST(ContactsTest, RecordTrimsValuesAndDropsEmptyOnes) {
  RawContact raw;
  raw.id = " id ";
  // The no-break space is two bytes in UTF-8, so trimming that looked only for ASCII blanks would
  // leave it in the name.
  raw.fullName = "\u00a0Ann Lee\n";
  raw.given = "  ";
  raw.family = "\t";
  raw.nickname = "";
  // The middle value is blank and must vanish without a gap, while the two others keep their
  // order.
  raw.phones = {" +1 555 0100 ", "   ", "+44"};
  raw.emails = {"\n", " a@b.c"};
  // A thumbnail that is present but has no bytes counts as no photo.
  raw.thumbnail = pv::Bytes{};
  ContactRecord r = makeContactRecord(raw);
  EXPECT_EQ(r.id, " id ");  // identifiers are passed on unchanged
  EXPECT_EQ(r.name, "Ann Lee");
  EXPECT_FALSE(r.given || r.family || r.nickname || r.org || r.company || r.photo);
  EXPECT_EQ(r.phones, (V{"+1 555 0100", "+44"}));
  EXPECT_EQ(r.emails, V{"a@b.c"});

  raw.isOrganization = true;
  // The bits 11111011 11111111 split into 62, 63 and 60, which is "+/8" plus one "=" of padding. A
  // URL-safe alphabet or missing padding would show here.
  raw.thumbnail = pv::Bytes{0xfb, 0xff};
  r = makeContactRecord(raw);
  EXPECT_EQ(r.company, true);
  EXPECT_EQ(r.photo, "+/8=");
}

TEST(ContactsTest, StatusWords) {
  MemoryContacts c;
  // A status without a word of its own is printed with its number, as 4 shows. Asking for the
  // status succeeds even when access is denied, so the exit status stays 0 in every row.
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
  // Neither command may bring up a prompt; ContactsAuthorize is the command that asks.
  EXPECT_EQ(c.requests, 0);

  c.status = ContactsAuthorization::authorized;
  // Three bytes fill four base64 characters exactly: 62, 63, 60 and 0 give "+/8A" with no padding.
  c.token = pv::Bytes{0xfb, 0xff, 0x00};
  EXPECT_EQ(run(c, ContactsToken{}).io.stdoutText(), "+/8A\n");
  // With access granted but no token to give, the exit status is 5, which keeps this apart from
  // the 4 of missing access.
  c.token.reset();
  auto none = run(c, ContactsToken{});
  EXPECT_EQ(none.status, 5);
  EXPECT_EQ(none.io.errors, V{"contacts-error no-token"});
}

TEST(ContactsTest, Authorize) {
  struct Case {
    int status;
    // What the store replies to a request; empty means that no reply comes.
    std::optional<bool> answer;
    // The status the store reports once it has refused; empty leaves the status as it was.
    std::optional<int> after;
    int32_t exit;
    std::string err;
    int requests;
  };
  // Statuses 1 to 3 are settled without asking, so their request count is 0. In the refused row
  // the status starts at 0, one request is answered with false, the status becomes 2, and the
  // error therefore says denied and not not-determined.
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
    // The short wait bounds the row in which no answer comes; the other rows are answered or never
    // ask.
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
  // Stays at not-determined even after the grant, so the success in the test below has to come
  // from the value passed to the callback.
  int authorizationStatus() override { return 0; }
  void requestAccess(std::function<void(bool)> done) override {
    // The callback is copied into the thread because requestAccess returns, and its parameter
    // dies, long before the answer is given.
    worker = std::thread([done] {
      std::this_thread::sleep_for(30ms);
      done(true);
    });
  }
  std::optional<pv::Bytes> currentHistoryToken() override { return {}; }
  std::optional<ContactsError> enumerate(bool, const std::function<void(const RawContact&)>&) override { return {}; }
  // Must be joined before the store is destroyed, since destroying a joinable std::thread ends the
  // program.
  std::thread worker;
};

TEST(ContactsTest, AuthorizeWaitsForAnAnswerFromAnotherThread) {
  LateAnswer store;
  RecordingIo io;
  // Uses the default settings, whose wait has to be longer than the 30 ms the worker sleeps. The
  // checks before the join are EXPECTs, as a failing ASSERT would return early and skip it.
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
  // The second setting is the batch threshold in bytes. The 50 lines hold at least 50 * 40 = 2000
  // bytes of given names alone, so they cannot fit into one batch.
  auto r = run(c, ContactsList{false}, ContactsSettings{1s, 500});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(c.photosAsked, false);
  ASSERT_GT(r.io.writes.size(), 1u);
  size_t lines = 0;
  for (const auto& w : r.io.writes) {
    // A line cut in two by a batch boundary would leave a write that does not end in a newline.
    EXPECT_EQ(w.back(), '\n');
    // A batch is written as soon as it passes the threshold, so no batch holds much more.
    EXPECT_LT(w.size(), 500u + 200u);
    for (char ch : w) lines += ch == '\n';
  }
  EXPECT_EQ(lines, 50u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // also shows that empty lists are written out, while an unset name is left out.
  EXPECT_EQ(r.io.stdoutText().rfind("{\"emails\":[],\"given\":\"gggg", 0), 0u);

  MemoryContacts empty;
  // An empty address book is a success with no output at all, not even an empty line.
  auto none = run(empty, ContactsList{true});
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.io.writes.empty());
}

TEST(ContactsTest, EnumerationErrorsComeAfterTheLinesAlreadyRead) {
  struct Case { ContactsError err; int32_t exit; std::string line; };
  // Code 100 in the contacts domain is reported as missing access with exit status 4. Any other
  // error here keeps its domain and code in the message and exits with 5.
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
    // One short line is far from filling a batch, so the command has to flush what it holds before
    // it reports the error.
    EXPECT_EQ(r.io.stdoutText(), "{\"emails\":[],\"id\":\"a\",\"phones\":[]}\n");
    EXPECT_EQ(r.io.errors, V{c.line});
  }
}

// Collects the cards as the reader delivers them, before makeContactRecord trims anything.
// Returning true lets the reader go on to the next card, and the EXPECT checks that it reports
// success for the whole text.
std::vector<RawContact> parseVCards(const std::string& text, const std::string& fallbackId, bool photos) {
  std::istringstream in(text);
  std::vector<RawContact> cards;
  EXPECT_TRUE(readVCards(in, fallbackId, photos, [&](RawContact& c, const VCardPlace&) {
    cards.push_back(c);
    return true;
  }));
  return cards;
}

TEST(VCardTest, ReadsTheFieldsOfEachVersion) {
  // The space after \xe0 ends the escape; a hex digit in its place would be read as part of it.
  const std::string photo = pv::base64Encode(std::string("\xff\xd8\xff\xe0 jpeg bytes"));
  // The first card folds FN and PHOTO: the line break and one blank are removed, so the second
  // blank before Lee survives as the space in the name. In ORG the escaped comma belongs to the
  // name and the semicolon ends it. In the 2.1 card, the "=" at the end of the N line is a soft
  // break, which joins "J" to "=C3=BCrgen".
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
  // Four cards means that the junk line between cards was skipped and that the last card was
  // delivered although its END is missing. It is an ASSERT because the checks below index up to
  // cards[3].
  ASSERT_EQ(cards.size(), 4u);

  const RawContact& a = cards[0];
  EXPECT_EQ(a.id, "u-1");
  EXPECT_EQ(a.fullName, "Ann Lee");
  // N lists the family name first and the given name second.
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
  // A card without a UID is named by its file and its position counted from 0, so the second card
  // gets #1 although the first did not need a number.
  EXPECT_EQ(cards[1].id, "book/a.vcf#1");
  EXPECT_EQ(cards[1].thumbnail, a.thumbnail);

  EXPECT_EQ(cards[2].family, "Müller");
  EXPECT_EQ(cards[2].given, "Jürgen");
  EXPECT_EQ(cards[2].fullName, "Jürgen Müller");  // composed when FN is missing
  EXPECT_FALSE(cards[2].thumbnail);               // a URL is no stored photo

  EXPECT_EQ(cards[3].fullName, "Unfinished");
  EXPECT_FALSE(parseVCards(text, "x", false)[0].thumbnail);
}

// What common exporters write, as the listing shows it: each card's JSON line.
TEST(VCardTest, ExporterQuirks) {
  struct Case {
    const char* what;
    std::string vcf;
    std::string lines;
  };
  // The byte-order mark is a literal of its own because the B of BEGIN is a hex digit and would
  // join the escape. In the soft-break row, "J=C3=" and " =BCrgen" split one character over two
  // lines, so the lines must be joined and the fold's blank dropped before the bytes are decoded.
  // In the tel: row the scheme goes in either letter case and %20 becomes a space, while ";ext=7"
  // stays.
  const Case cases[] = {
      {"a UTF-8 byte-order mark before the first card",
       "\xEF\xBB\xBF" "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Bo\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"id\":\"f#0\",\"name\":\"Ann\",\"phones\":[]}\n"
       "{\"emails\":[],\"id\":\"f#1\",\"name\":\"Bo\",\"phones\":[]}\n"},
      {"ISO-8859-1",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1:M\xFCller;J\xFCrgen\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"family\":\"Müller\",\"given\":\"Jürgen\",\"id\":\"f#0\",\"name\":\"Jürgen Müller\",\"phones\":[]}\n"},
      {"Windows-1252 in quoted-printable, with characters Latin-1 lacks",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=WINDOWS-1252;ENCODING=QUOTED-PRINTABLE:Ren=E9e =93Ree=94\r\n"
       "ORG;CHARSET=windows-1252:Caf\xE9 \x80\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"id\":\"f#0\",\"name\":\"Renée “Ree”\",\"org\":\"Café €\",\"phones\":[]}\n"},
      {"quoted-printable in NICKNAME and ORG",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nNICKNAME;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:J=C3=BC,Ju\r\n"
       "ORG;QUOTED-PRINTABLE:Caf=C3=A9;Bar\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"id\":\"f#0\",\"nickname\":\"Jü\",\"org\":\"Café\",\"phones\":[]}\n"},
      {"soft line breaks, plain and followed by a folded line",
       "BEGIN:VCARD\r\nVERSION:2.1\r\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:M=C3=BC=\r\nller;J=C3=\r\n =BCrgen\r\n"
       "FN;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen=20=\r\n\tM=C3=BCller\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"family\":\"Müller\",\"given\":\"Jürgen\",\"id\":\"f#0\",\"name\":\"Jürgen Müller\",\"phones\":[]}\n"},
      {"phone numbers as tel: URIs",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nTEL;VALUE=uri;TYPE=cell:tel:+1-555-0100\r\nTEL;VALUE=uri:TEL:+44%2020;ext=7\r\n"
       "TEL:+1 555 0199\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"id\":\"f#0\",\"phones\":[\"+1-555-0100\",\"+44 20;ext=7\",\"+1 555 0199\"]}\n"},
      {"an empty FN next to a usable N",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN: \r\nN:Lee;Ann;; ;\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"family\":\"Lee\",\"given\":\"Ann\",\"id\":\"f#0\",\"name\":\"Ann Lee\",\"phones\":[]}\n"},
      {"a charset this system does not know keeps the bytes",
       "BEGIN:VCARD\r\nFN;CHARSET=X-NONE:Zo\xC3\xAB\r\nEND:VCARD\r\n",
       "{\"emails\":[],\"id\":\"f#0\",\"name\":\"Zoë\",\"phones\":[]}\n"},
  };
  for (const Case& c : cases) {
    std::string lines;
    // Each JSON line brings its own newline, so plain joining gives the listing's text.
    for (const auto& card : parseVCards(c.vcf, "f", false)) lines += makeContactRecord(card).jsonLine();
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

TEST(VCardTest, LimitsDropWhatIsTooLargeAndKeepTheRest) {
  const std::string mib(1u << 20, 'x');
  std::string text = "BEGIN:VCARD\nFN:Ann\nNOTE:" + std::string(kMaxVCardLine + 1, 'n') + "\nTEL:1\nNOTE:x";
  // Every piece is 1 MiB, which is an acceptable line by itself. The loop adds one piece more than
  // the limit divided by 1 MiB, so only the unfolded whole is too long.
  for (size_t i = 0; i <= kMaxVCardLine / mib.size(); ++i) text += "\n " + mib;  // too long once unfolded
  text += "\nTEL:2\n";
  for (int i = 0; i < 20; ++i) text += "EMAIL:" + mib + "\n";  // past what one card may hold
  text += "END:VCARD\nBEGIN:VCARD\nFN:Bo\nEND:VCARD\n";
  auto cards = parseVCards(text, "f", false);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].fullName, "Ann");
  // Each number follows a dropped NOTE, so the reader must find the next property again after
  // discarding a long one.
  EXPECT_EQ(cards[0].phones, (V{"1", "2"}));
  // Each address is charged its length plus one byte. With a limit of 16 MiB, for example, 15
  // would fit, as 16 would need 16 bytes too many.
  EXPECT_EQ(cards[0].emails.size(), kMaxVCardBytes / (mib.size() + 1));
  // The size limit is counted per card, so the full first card takes nothing from the second.
  EXPECT_EQ(cards[1].fullName, "Bo");
}

TEST(VCardTest, FolderLinksAreFollowedOnce) {
  test::TempDir dir;
  auto book = dir / "contacts";
  test::writeFile(book / "book" / "a.vcf", "BEGIN:VCARD\nFN:Ann\nEND:VCARD\n");
  // A link's target is resolved from the folder that holds the link, so ".." here is the contacts
  // folder itself.
  fs::create_directory_symlink("..", book / "book" / "up");  // a loop back to the top
  fs::create_directory_symlink(".", book / "book" / "self");
  fs::create_directory_symlink("book", book / "same");        // the book linked in twice
  fs::create_symlink("book/a.vcf", book / "link.vcf");
  fs::create_symlink("nowhere.vcf", book / "dangling.vcf");
  VCardContacts store(book);
  std::vector<std::string> ids;
  // No error is expected, so a dangling link is passed over and does not end the listing.
  EXPECT_FALSE(store.enumerate(false, [&](const RawContact& c) { ids.push_back(c.id); }));
  // The one card is listed under its real path, not under same/ or link.vcf.
  EXPECT_EQ(ids, V{"book/a.vcf#0"});
  EXPECT_TRUE(store.currentHistoryToken());
}

// Cards with one UID are one contact, as linked cards of a person are: the sync tool keeps a
// card per file, an exporter may repeat one within a file.
TEST(VCardTest, CardsWithOneUidAreMerged) {
  test::TempDir dir;
  auto book = dir / "contacts";
  const std::string jpeg = pv::base64Encode(std::string("\xff\xd8 photo"));  // "/9ggcGhvdG8="
  // The first card of a UID fixes the contact's place in the listing and wins where both cards
  // have a value, so u1 stays "Ann" and u2 stays "Bo".
  test::writeFile(book / "a.vcf",
                  "BEGIN:VCARD\nUID:u1\nFN:Ann\nTEL:+1 555\nEMAIL:ann@a.example\nEND:VCARD\n"
                  "BEGIN:VCARD\nFN:No uid\nEND:VCARD\n"
                  "BEGIN:VCARD\nUID:u2\nFN:Bo\nTEL:1\nEND:VCARD\n"
                  "BEGIN:VCARD\nUID:u2\nFN:Bob\nTEL:2\nEND:VCARD\n");
  // Fills what the first u1 card lacks: N, nickname, photo and the company mark. The number with
  // blanks around it equals the first card's once trimmed, so it is listed once and only +1 556 is
  // added.
  test::writeFile(book / "b" / "u1.vcf",
                  "BEGIN:VCARD\nUID:u1\nFN:Ann Lee\nN:Lee;Ann;;;\nNICKNAME:Annie\nTEL: +1 555 \nTEL:+1 556\n"
                  "EMAIL:ann@b.example\nPHOTO;ENCODING=b:" + jpeg + "\nKIND:org\nEND:VCARD\n");
  VCardContacts store(book);
  std::string lines;
  EXPECT_FALSE(store.enumerate(true, [&](const RawContact& c) { lines += makeContactRecord(c).jsonLine(); }));
  EXPECT_EQ(lines,
            "{\"company\":true,\"emails\":[\"ann@a.example\",\"ann@b.example\"],\"family\":\"Lee\",\"given\":\"Ann\","
            "\"id\":\"u1\",\"name\":\"Ann\",\"nickname\":\"Annie\",\"phones\":[\"+1 555\",\"+1 556\"],\"photo\":\"\\/9ggcGhvdG8=\"}\n"
            "{\"emails\":[],\"id\":\"a.vcf#1\",\"name\":\"No uid\",\"phones\":[]}\n"
            "{\"emails\":[],\"id\":\"u2\",\"name\":\"Bo\",\"phones\":[\"1\",\"2\"]}\n");
}

TEST(VCardTest, FolderBackEnd) {
  test::TempDir dir;
  auto book = dir / "contacts";
  // Built before the folder exists, yet it sees the files written later, so the folder is read on
  // each call.
  VCardContacts store(book);
  // No folder yet: an empty address book that may be read.
  EXPECT_EQ(store.authorizationStatus(), ContactsAuthorization::authorized);
  int n = 0;
  EXPECT_FALSE(store.enumerate(true, [&](const RawContact&) { ++n; }));
  EXPECT_EQ(n, 0);

  // The second card has a UID and no name, and is still listed.
  test::writeFile(book / "b" / "two.vcf", "BEGIN:VCARD\nFN:Bo\nEND:VCARD\nBEGIN:VCARD\nUID:c\nEND:VCARD\n");
  // The extension is matched in either letter case, while notes.txt is left out for its extension
  // despite holding a valid card.
  test::writeFile(book / "a.VCF", "BEGIN:VCARD\nFN:Al\nEND:VCARD\n");
  test::writeFile(book / "notes.txt", "BEGIN:VCARD\nFN:Ignored\nEND:VCARD\n");
  auto before = store.currentHistoryToken();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 8u);
  // Without a change in the folder the token must stay equal, or callers comparing tokens would
  // see changes that never happened.
  EXPECT_EQ(store.currentHistoryToken(), before);

  std::vector<std::string> ids;
  EXPECT_FALSE(store.enumerate(false, [&](const RawContact& c) { ids.push_back(c.id); }));
  // Files come in path order, whatever order the directory returns them in.
  EXPECT_EQ(ids, (V{"a.VCF#0", "b/two.vcf#0", "c"}));

  test::writeFile(book / "a.VCF", "BEGIN:VCARD\nFN:Al B\nEND:VCARD\n");
  EXPECT_NE(store.currentHistoryToken(), before);

  // Run as root, permission bits do not stop reads; the denial mapping is only testable as a user.
  if (geteuid() != 0) {
    chmod((book / "b").c_str(), 0);
    auto err = store.enumerate(false, [](const RawContact&) {});
    // The mode is restored before the first ASSERT, which could otherwise leave the test with the
    // folder still closed.
    chmod((book / "b").c_str(), 0755);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->domain, kContactsErrorDomain);
    EXPECT_EQ(err->code, kContactsAccessDenied);
  }
}

}  // namespace
}  // namespace deskaid
