/*
 * Checks how errors are compared, wrapped and searched, and how the formatter renders its verbs.
 * An error is matched by identity through everything wrapped with %w, and a typed payload is found
 * through the same chain. Formatting mistakes are expected to show up in the resulting text.
 */
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/format.hpp"

#include <gtest/gtest.h>

using namespace pv;

namespace {
const Error ErrNotConnected = Error::named("websocket not connected");
const Error ErrOther = Error::named("websocket not connected");  // same text, other identity

struct IQError {
  int code;
  std::string text;
};
}  // namespace

TEST(Error, IdentityNotText) {
  Error copy = ErrNotConnected;
  EXPECT_TRUE(is(copy, ErrNotConnected));
  EXPECT_FALSE(is(ErrOther, ErrNotConnected));
  // Equal text is not enough: a freshly made error has an identity of its own.
  EXPECT_FALSE(is(Error::make("websocket not connected"), ErrNotConnected));
  EXPECT_FALSE(is(Error{}, ErrNotConnected));
}

TEST(Error, WrapKeepsEveryCause) {
  Error inner = errorf("failed to send: %w", ErrNotConnected);
  // With two %w the causes form a tree, and the search has to reach ErrNotConnected through inner
  // as well as ErrOther directly.
  Error both = errorf("%w: %w", inner, ErrOther);
  EXPECT_EQ(both.message(), "failed to send: websocket not connected: websocket not connected");
  EXPECT_TRUE(is(both, ErrNotConnected));
  EXPECT_TRUE(is(both, ErrOther));
  EXPECT_TRUE(is(both, inner));
  // %v renders the text but wraps nothing.
  Error plain = errorf("lost: %v", ErrNotConnected);
  EXPECT_EQ(plain.message(), "lost: websocket not connected");
  EXPECT_FALSE(is(plain, ErrNotConnected));
}

TEST(Error, TypedPayloadThroughChain) {
  Error iq = Error::withPayload("info query returned status 404: item-not-found", IQError{404, "item-not-found"});
  Error wrapped = errorf("failed to get group info: %w", iq);
  const IQError* got = as<IQError>(wrapped);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code, 404);
  // A payload of another type must give null, not a reinterpreted pointer.
  EXPECT_EQ(as<int>(wrapped), nullptr);
  EXPECT_EQ(as<IQError>(ErrNotConnected), nullptr);
}

TEST(Format, Verbs) {
  const Bytes b = {0xde, 0xad};
  // The sign counts towards a zero-padded width: -42 under %05d is "-0042", five characters in
  // all. A missing, mistyped or surplus argument leaves a marker in the output.
  const std::pair<std::string, std::string> cases[] = {
      {format("%s=%d", "n", 42), "n=42"},
      {format("%v %v %v", 7u, true, 1.5), "7 true 1.5"},
      {format("%q", "a\"b\n\x01\xff"), R"("a\"b\n\x01\xff")"},
      {format("%x %X %x", 255, 255, b), "ff FF dead"},
      {format("%x", "hi"), "6869"},
      {format("%05d|%-4d|%4s", -42, 7, "ab"), "-0042|7   |  ab"},
      {format("%02x", 5), "05"},
      {format("%t %%", false), "false %"},
      {format("%.2f", 3.14159), "3.14"},
      {format("%d"), "%!d(MISSING)"},
      {format("%d", "x"), "%!d(string=x)"},
      {format("a", 1), "a%!(EXTRA 1)"},
      {format("%v", Error{}), "<nil>"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
