// The server's "pair-device" query read on its own, without the sender check of handleIQ in front
// of it: a query that names no sender or holds no "pair-device" child is dropped with a warning,
// neither acknowledged nor turned into codes.
#include "tandri/fuzz/fuzz_client.hpp"
#include "tandri/tests/event_log.hpp"
#include "tandri/tests/recording_logger.hpp"

#include <gtest/gtest.h>

namespace tandri {
namespace {

class PairDeviceQuery : public ::testing::Test {
 protected:
  PairDeviceQuery() {
    cli = fuzz::makeClient({}, log);
    cli->Store->ID.reset();  // an unpaired device
    cli->AddEventHandler([ev = events](const events::EventPtr& e) { ev->add(e); });
  }

  static Node query(std::optional<std::string> from, NodeList kids) {
    AttrMap a{{"id", std::string("d1")}, {"type", std::string("set")}, {"xmlns", std::string("md")}};
    if (from) a.set("from", ParseJID(*from).value());
    return Node{"iq", std::move(a), std::move(kids)};
  }
  static NodeList refs() {
    return NodeList{
        Node{"pair-device", std::nullopt, NodeList{Node{"ref", std::nullopt, Blob(pv::Bytes{'2', '@', 'r'})}}}};
  }

  std::shared_ptr<testsupport::RecordingLogger> log = std::make_shared<testsupport::RecordingLogger>();
  std::shared_ptr<testsupport::EventLog> events = std::make_shared<testsupport::EventLog>();
  std::shared_ptr<Client> cli;
};

TEST_F(PairDeviceQuery, QueryWithoutSenderOrChildIsDropped) {
  const Context ctx = Context::background();
  struct Case {
    const char* what;
    Node node;
  } cases[] = {
      {"no from", query(std::nullopt, refs())},
      {"no attributes", Node{"iq", std::nullopt, refs()}},
      {"no child", query("s.whatsapp.net", {})},
      {"other child", query("s.whatsapp.net", NodeList{Node{"pair-success", std::nullopt, {}}})},
  };
  for (const auto& c : cases) {
    cli->handlePairDevice(ctx, c.node);
    EXPECT_TRUE(events->of(events::Kind::QR).empty()) << c.what;
  }
  EXPECT_EQ(log->count("Ignoring pair-device query without a sender", Logger::Level::Warn), std::size(cases));
  EXPECT_EQ(log->count("Failed to send acknowledgement"), 0u);  // nothing was answered

  // The server's query still becomes codes (its acknowledgement fails: not connected).
  cli->handlePairDevice(ctx, query("s.whatsapp.net", refs()));
  auto qr = events->of<events::QR>();
  ASSERT_EQ(qr.size(), 1u);
  EXPECT_EQ(qr.front()->Codes.size(), 1u);
  EXPECT_EQ(log->count("Failed to send acknowledgement"), 1u);
}

}  // namespace
}  // namespace tandri
