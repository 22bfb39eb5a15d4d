// The argument tables of the subcommands: accepted forms, the exact messages, and the order in
// which the checks apply.
#include "services/deskaid/Sources/DeskaidCore/args.hpp"

#include <gtest/gtest.h>

namespace deskaid {
namespace {

using V = std::vector<std::string>;

// Pins both ends of the range: 64 and 1600 pass, 63 and 1601 do not. A plus sign and leading zeros
// are accepted, with "0600" read as decimal 600, while a leading space, trailing letters and an
// exponent are refused. The long run of nines must give nothing rather than overflow into some
// number.
TEST(ArgsTest, WidthAcceptsSignedDecimalsInRangeOnly) {
  struct Case { const char* text; std::optional<int> want; };
  const Case cases[] = {
      {"64", 64},     {"1600", 1600}, {"+300", 300}, {"0600", 600},   {"63", {}},  {"1601", {}},
      {"-64", {}},    {"", {}},       {"+", {}},     {"300px", {}},   {" 300", {}}, {"3e2", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWidth(c.text), c.want) << '"' << c.text << '"';
}

// An int in `want` is the expected width, a string the expected message. Without arguments the
// width is 600. The last --width wins, so 800 followed by 300 gives 300, but a final --width
// without a value fails even after a good one.
TEST(ArgsTest, PdfPreviewArguments) {
  const std::string widthError = "--width needs a number from 64 to 1600";
  struct Case { V args; std::variant<int, std::string> want; };
  const Case cases[] = {
      {{}, 600},
      {{"--width", "64"}, 64},
      {{"--width", "800", "--width", "300"}, 300},
      {{"--width"}, widthError},
      {{"--width", ""}, widthError},
      {{"--width", "1601"}, widthError},
      {{"--width", "300", "--width"}, widthError},
      {{"doc.pdf"}, std::string("unexpected doc.pdf")},
      {{"--width", "300", "doc.pdf"}, std::string("unexpected doc.pdf")},
  };
  for (const auto& c : cases) {
    auto r = parsePdfPreviewArgs(c.args);
    if (auto* w = std::get_if<int>(&c.want)) {
      // ASSERT stops the test here, because the next line reads a value that exists only on
      // success. Cases later in the table are then not run.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->width, *w);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, std::get<std::string>(c.want));
    }
  }
}

// The path may stand before, after or between the options, and the width is 640 when none is
// given. An empty path counts as missing, and "-x" is refused instead of being taken as a path.
TEST(ArgsTest, VideoPosterArguments) {
  const std::string widthError = "--width needs a number from 64 to 1600";
  struct Case { V args; std::optional<VideoPosterOptions> want; std::string error; };
  const Case cases[] = {
      {{"a.mp4"}, VideoPosterOptions{640, "a.mp4"}, ""},
      {{"a.mp4", "--width", "320"}, VideoPosterOptions{320, "a.mp4"}, ""},
      {{"--width", "320", "a.mp4"}, VideoPosterOptions{320, "a.mp4"}, ""},
      {{"--width", "100", "a.mp4", "--width", "200"}, VideoPosterOptions{200, "a.mp4"}, ""},
      {{}, std::nullopt, "video-poster needs a path"},
      {{"--width", "320"}, std::nullopt, "video-poster needs a path"},
      {{""}, std::nullopt, "video-poster needs a path"},
      {{"a.mp4", "b.mp4"}, std::nullopt, "unexpected b.mp4"},
      {{"-x", "a.mp4"}, std::nullopt, "unexpected -x"},
      {{"a.mp4", "--width", "1601"}, std::nullopt, widthError},
      {{"a.mp4", "--width"}, std::nullopt, widthError},
  };
  for (const auto& c : cases) {
    auto r = parseVideoPosterArgs(c.args);
    // A filled `want` means that parsing must succeed; `error` is compared only when `want` is
    // empty.
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Both options are required, each once and with a value that is not empty. With no arguments at
// all, --service is the one reported. Unlike --width, a repeated option is an error instead of
// replacing the earlier value.
TEST(ArgsTest, ServiceAndAccountOptions) {
  struct Case { V args; std::string error; };
  const Case errors[] = {
      {{}, "missing --service"},
      {{"--service", "S"}, "missing --account"},
      {{"--account", "A"}, "missing --service"},
      {{"--service"}, "missing value for --service"},
      {{"--service", ""}, "missing value for --service"},
      {{"--service", "S", "--service", "T", "--account", "A"}, "duplicate --service"},
      {{"--account", "A", "--service", "S", "--account", "B"}, "duplicate --account"},
      {{"--user", "U"}, "unknown option --user"},
      // The value test comes before the name test.
      {{"--service", "S", "--user"}, "missing value for --user"},
  };
  for (const auto& c : errors) {
    auto r = parseServiceAccount(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  // Either order; values are taken as they are, also ones that look like options or hold spaces.
  auto r = parseServiceAccount(V{"--account", "--service", "--service", " a b; $(x) "});
  // The arguments are taken in pairs: the first pair gives the account the value "--service", and
  // the second gives the service its text with spaces and shell characters intact.
  ASSERT_TRUE(r) << r.error().message;
  // The fields are compared as service, then account, the reverse of the order in the arguments
  // above.
  EXPECT_EQ(*r, (ServiceAccount{" a b; $(x) ", "--service"}));
}

// Without arguments the result is a list holding true; --no-photos turns that into false.
TEST(ArgsTest, ContactsSubcommands) {
  EXPECT_EQ(parseContactsArgs(V{}), ContactsCommand(ContactsList{true}));
  EXPECT_EQ(parseContactsArgs(V{"--no-photos"}), ContactsCommand(ContactsList{false}));
  EXPECT_EQ(parseContactsArgs(V{"status"}), ContactsCommand(ContactsStatus{}));
  EXPECT_EQ(parseContactsArgs(V{"authorize"}), ContactsCommand(ContactsAuthorize{}));
  EXPECT_EQ(parseContactsArgs(V{"token"}), ContactsCommand(ContactsToken{}));
  EXPECT_EQ(parseContactsArgs(V{"status", "x"}).error().message, "unexpected x");
  // The option is accepted once; a second one is an unexpected argument, not a harmless repeat.
  EXPECT_EQ(parseContactsArgs(V{"--no-photos", "--no-photos"}).error().message, "unexpected --no-photos");
  // Command names are matched with their case. "list" is not a name either: the list is reached by
  // leaving the command out.
  EXPECT_EQ(parseContactsArgs(V{"Status"}).error().message, "unknown contacts command Status");
  EXPECT_EQ(parseContactsArgs(V{"list"}).error().message, "unknown contacts command list");
}

}  // namespace
}  // namespace deskaid
