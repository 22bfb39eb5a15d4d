// Seed writer of the vCard target: `vcard_fuzz_seeds <dir>` writes one input per file: the cards
// of the vCard and contacts tests (every version, folding, quoted-printable with soft breaks,
// charsets, tel: URIs, inline photos, repeated UIDs), each behind a flag byte for photos and
// for a second copy of the file.
#include "common/fuzz_seeds.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  // "\xff\xd8\xff\xe0 jpeg bytes" in base64.
  const std::string photo = "/9j/4CBqcGVnIGJ5dGVz";
  const std::vector<std::string> cards = {
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-1\r\nFN:Ann\r\n  Lee\r\nN:Lee;Ann;;Dr.;\r\nNICKNAME:Annie,AL\r\n"
      "ORG:Acme\\, Inc.;R&D\r\nitem1.TEL;TYPE=\"cell,voice\":+1 555 0100 \r\nTEL:\r\n"
      "EMAIL;TYPE=INTERNET:ann@example.org\r\nPHOTO;ENCODING=b;TYPE=JPEG:" +
          photo.substr(0, 10) + "\r\n " + photo.substr(10) +
          "\r\nEND:VCARD\r\n"
          "BEGIN:VCARD\nVERSION:4.0\nKIND:org\nFN:Acme\nORG:Acme\nPHOTO:data:image/png;base64," +
          photo +
          "\nEND:VCARD\n"
          "BEGIN:VCARD\nVERSION:2.1\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:M=C3=BCller;J=\n=C3=BCrgen\n"
          "PHOTO;VALUE=URL:http://example.org/p.jpg\nNOTE:a\\nb\nEND:VCARD\n"
          "junk line\nBEGIN:VCARD\nFN:Unfinished\n",
      "\xEF\xBB\xBF"
      "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:Bo\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1:M\xFCller;J\xFCrgen\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=WINDOWS-1252;ENCODING=QUOTED-PRINTABLE:Ren=E9e =93Ree=94\r\n"
      "ORG;CHARSET=windows-1252:Caf\xE9 \x80\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:2.1\r\nNICKNAME;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:J=C3=BC,Ju\r\n"
      "ORG;QUOTED-PRINTABLE:Caf=C3=A9;Bar\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:M=C3=BC=\r\nller;J=C3=\r\n =BCrgen\r\n"
      "FN;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen=20=\r\n\tM=C3=BCller\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:4.0\r\nTEL;VALUE=uri;TYPE=cell:tel:+1-555-0100\r\nTEL;VALUE=uri:TEL:+44%2020;ext=7\r\n"
      "TEL:+1 555 0199\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN: \r\nN:Lee;Ann;; ;\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nFN;CHARSET=X-NONE:Zo\xC3\xAB\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\nUID:u1\nFN:Ann\nTEL:+1 555\nEMAIL:ann@a.example\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:No uid\nEND:VCARD\n"
      "BEGIN:VCARD\nUID:u2\nFN:Bo\nTEL:1\nEND:VCARD\n"
      "BEGIN:VCARD\nUID:u2\nFN:Bob\nTEL:2\nEND:VCARD\n"
      "BEGIN:VCARD\nUID:u1\nFN:Ann Lee\nN:Lee;Ann;;;\nNICKNAME:Annie\nTEL: +1 555 \nTEL:+1 556\nEND:VCARD\n",
      "BEGIN:VCARD\nFN:Bo\nEND:VCARD\nBEGIN:VCARD\nUID:c\nEND:VCARD\n",
  };
  std::vector<std::string> seeds;
  for (const auto& c : cards) {
    for (char flags : {'\0', '\x01', '\x03'}) seeds.push_back(flags + c);
  }
  return pv::fuzz::writeSeeds(argc, argv, seeds);
}
