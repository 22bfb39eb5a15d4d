// Seeds of movein_fuzz: a notes file, agent files in both forms, deep nesting, e-mail accounts.
#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <string>

// Writes one file per seed into the folder given as the first argument, which must already exist
// because the stream does not create it.
int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const std::string dir = argv[1];
  int n = 0;
  auto put = [&](char reader, const std::string& body) {
    // The reader number goes out as a raw byte, not as a digit, since the fuzz target takes the
    // first byte modulo 3.
    std::ofstream(dir + "/seed" + std::to_string(n++), std::ios::binary) << reader << body;
  };
  put(0, R"({"phase":2,"oldDeskaid":"/d","oldService":"app.tolvex.postvine.bridge","accounts":{"a":"done","b":"absent"},)"
         R"("order":["a","b"],"startedAt":"2024-05-01T10:00:00Z"})");
  put(0, std::string(5000, '[') + std::string(5000, ']'));
  const std::string xml =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>EnvironmentVariables</key><dict><key>PV_DESKAID</key>"
      "<string>/d</string><key>PV_KEYCHAIN_SERVICE</key><string>app.tolvex.postvine.x</string></dict>"
      "<key>WorkingDirectory</key><string>/w</string><key>ProgramArguments</key><array><string>node</string>"
      "<string>/g/apps/bridge/src/main.ts</string></array></dict></plist>";
  put(1, xml);
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  // The length is passed explicitly because a binary property list can contain zero bytes.
  put(1, std::string(bin, len));
  free(bin);
  plist_free(root);
  std::string deep = "<plist><dict><key>k</key>";
  for (int i = 0; i < 4000; ++i) deep += "<array>";
  // The 4000 arrays are never closed, so this seed is both deeply nested and cut short.
  put(1, deep);
  // The mixed-case address exercises lower-casing, and the last object, which has no address, the
  // skipping.
  put(2, R"([{"address":"Ann@Example.org"},{"address":"bo@example.net"},{"host":"x"}])");
  return 0;
}
