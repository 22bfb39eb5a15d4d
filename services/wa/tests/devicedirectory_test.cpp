// The service's directory over a real device store: the own addresses, LID pairs, contacts and
// stored-form messages as the protocol client's stores hold them.
#include "services/wa/clientlink.hpp"
#include "services/wa/directory.hpp"
#include "services/wa/tests/fixture.hpp"
#include "services/wa/tests/loopback.hpp"
#include "tandri/proto/waWeb/WAWebProtobufsWeb.pb.h"
#include "tandri/types/events/events.hpp"

#include <gtest/gtest.h>

namespace pv::wa {
namespace {

TEST(DeviceDirectory, ReadsTheLinkedDevicesStores) {
  test::TempDir dir;
  auto db = test::openTestDB(dir);
  test::storeLinkedDevice(db);
  test::CapturedLog cap;
  auto container = tandri::store::Container::NewWithDB(db, "sqlite3", nullptr);
  ASSERT_TRUE(container);
  ClientLink link(*container, *cap.log);
  DeviceDirectory d(link);
  EXPECT_TRUE(d.self().pn.isEmpty());  // no client yet: nothing is known
  EXPECT_FALSE(d.GetContact(tandri::Context::background(), tandri::JID{}));
  ASSERT_TRUE(link.newSession(tandri::Context::background()));

  auto ctx = tandri::Context::background();
  auto j = [](const char* t) { return tandri::ParseJID(t).value(); };
  selfIDs self = d.self();
  EXPECT_EQ(self.pn.toString(), "4915100000001@s.whatsapp.net");
  EXPECT_EQ(self.lid.toString(), "123456789@lid");
  ASSERT_TRUE(link.client()->Store->LIDs->PutLIDMapping(ctx, j("77@lid"), j("4915111@s.whatsapp.net")));
  EXPECT_EQ(d.GetPNForLID(ctx, j("77@lid"))->toString(), "4915111@s.whatsapp.net");
  EXPECT_EQ(d.GetLIDForPN(ctx, j("4915111@s.whatsapp.net"))->toString(), "77@lid");
  ASSERT_TRUE(d.PutPushName(ctx, j("4915111@s.whatsapp.net"), "Ann"));
  auto c = d.GetContact(ctx, j("4915111@s.whatsapp.net"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Found);
  EXPECT_EQ(c->PushName, "Ann");
  EXPECT_EQ(d.HasMessageSecret(ctx, j("4915111@s.whatsapp.net"), j("4915111@s.whatsapp.net"), "X").value(), false);

  auto wm = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
  wm->mutable_key()->set_fromme(true);
  wm->mutable_key()->set_id("M1");
  auto evt = d.ParseWebMessage(j("77@lid"), wm);
  ASSERT_TRUE(evt) << evt.error().message();
  EXPECT_EQ((*evt)->Info.Sender.toString(), "123456789@lid");  // own message in a LID chat
}

}  // namespace
}  // namespace pv::wa
