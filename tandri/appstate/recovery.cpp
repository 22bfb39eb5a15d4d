// App-state recovery: the phone's plain copy of a whole collection replaces the stored one. See
// processor.hpp. The copy is a gzip stream (RFC 1952) when it says so; inflating is bounded. The
// copy's records must give its stated hash before anything stored is replaced.
#include "tandri/appstate/errors.hpp"
#include "tandri/appstate/processor.hpp"

#include "tandri/proto/decoded_size.hpp"
#include "tandri/proto/runtime.hpp"

#include "common/format.hpp"

#include <zlib.h>

namespace tandri::appstate {

namespace {

using WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;

// A gzip file is a series of members (RFC 1952, 2.2), each with its own header and trailer; the
// copy is the concatenation of their data. After the last member nothing may follow: bytes that do
// not start another member are refused, not ignored. A failure before the first member's header
// was read whole is a failure to start.
pv::Result<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  gz_header header{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return pv::fail(pv::errorf("failed to start decompressing: %w", pv::Error::make("zlib: out of memory")));
  }
  inflateGetHeader(&zs, &header);
  bool firstMember = true;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    std::string why;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows (or garbage, which its header check refuses).
      if (inflateReset(&zs) != Z_OK) {
        why = "zlib: reset failed";
      } else {
        header = gz_header{};
        inflateGetHeader(&zs, &header);
        firstMember = false;
        continue;
      }
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      why = "unexpected EOF";
    } else if (rc != Z_OK) {
      why = rc == Z_DATA_ERROR && header.done != 1 ? "gzip: invalid header" : (zs.msg ? zs.msg : "invalid data");
    }
    if (why.empty() && out.size() > kMaxRecoveryBytes) {
      why = pv::format("inflated copy larger than %d bytes", kMaxRecoveryBytes);
    }
    if (why.empty()) continue;
    inflateEnd(&zs);
    const bool started = !firstMember || header.done == 1;
    return pv::fail(pv::errorf(started ? "failed to decompress: %w" : "failed to start decompressing: %w",
                               pv::Error::make(why)));
  }
  inflateEnd(&zs);
  if (out.size() > kMaxRecoveryBytes) {
    return pv::fail(pv::errorf("failed to decompress: %w",
                               pv::Error::make(pv::format("inflated copy larger than %d bytes", kMaxRecoveryBytes))));
  }
  return out;
}

// The number of records (field 3) at the top level of an encoded copy, read from the wire format
// without decoding: an empty record takes two bytes of input and far more once decoded, so the
// count is checked before the decoder allocates one object per record. Stops at the first byte
// that is not wire format (the decoder then reports it).
size_t countRecords(std::string_view in) {
  size_t pos = 0, records = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(in[pos++]);
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  while (pos < in.size()) {
    uint64_t tag = 0, n = 0;
    if (!varint(tag)) break;
    switch (tag & 7) {
      case 0:
        if (!varint(n)) return records;
        break;
      case 1:
        pos += 8;
        break;
      case 2:
        if (!varint(n) || n > in.size() - pos) return records;
        pos += n;
        if ((tag >> 3) == 3) ++records;
        break;
      case 5:
        pos += 4;
        break;
      default:
        return records;
    }
  }
  return records;
}

}  // namespace

pv::Result<SyncdSnapshotRecovery> ParseRecovery(std::string_view collectionSnapshot, bool isCompressed) {
  std::string inflated;
  if (isCompressed) {
    auto r = gunzip(collectionSnapshot);
    if (!r) return pv::fail(r.error());
    inflated = std::move(*r);
    collectionSnapshot = inflated;
  }
  if (size_t n = countRecords(collectionSnapshot); n > kMaxRecoveryRecords) {
    return pv::fail(pv::errorf("recovery copy holds %d records, more than %d", n, kMaxRecoveryRecords));
  }
  const auto cost = proto::decodedSize(pv::view(collectionSnapshot), *SyncdSnapshotRecovery::descriptor());
  if (cost.bytes > kMaxRecoveryDecodedBytes) {
    return pv::fail(pv::errorf("recovery copy would take %d MiB decoded (%d sub-records and elements), more than %d MiB",
                               cost.bytes >> 20, cost.objects, kMaxRecoveryDecodedBytes >> 20));
  }
  return proto::decodeAs<SyncdSnapshotRecovery>(pv::view(collectionSnapshot));
}

pv::Result<std::vector<Mutation>> Processor::ProcessRecovery(const Context& ctx, SyncdSnapshotRecovery recovery) {
  const std::string& hash = recovery.collectionlthash();
  if (hash.size() != 128) return pv::fail(pv::errorf("invalid lthash length: %d", hash.size()));
  const std::string& name = recovery.collectionname();
  const uint64_t version = recovery.version().version();

  // The hash is the lattice sum of the live records' value MACs: a copy that lost records (or
  // carries others) does not give it, and storing it would make every later patch disagree. Checked
  // first, as it needs nothing but the MACs (their lengths before the expansions they cost).
  {
    HashState rebuilt;
    std::vector<pv::ByteView> added;
    added.reserve(static_cast<size_t>(recovery.mutationrecords_size()));
    for (int i = 0; i < recovery.mutationrecords_size(); ++i) {
      const std::string& mac = recovery.mutationrecords(i).mac();
      if (mac.size() != 32) {
        return pv::fail(pv::errorf("invalid value MAC length for mutation #%d: %d", i + 1, mac.size()));
      }
      added.push_back(pv::view(mac));
    }
    WAPatchIntegrity.SubtractThenAddInPlace(rebuilt.Hash, {}, added);
    if (!macEqual(rebuilt.Hash, pv::view(hash))) {
      return pv::fail(pv::errorf("failed to verify recovery of %s v%d: the records do not give its hash: %w", name,
                                 version, ErrMismatchingLTHash));
    }
  }

  std::vector<Mutation> out;
  std::vector<store::AppStateMutationMAC> macs;
  out.reserve(recovery.mutationrecords_size());
  for (int i = 0; i < recovery.mutationrecords_size(); ++i) {
    auto& rec = *recovery.mutable_mutationrecords(i);
    auto keys = getAppStateKey(ctx, pv::view(rec.keyid()));
    if (!keys) {
      return pv::fail(pv::errorf("failed to get key %x for mutation #%d: %w", pv::view(rec.keyid()), i + 1,
                                 keys.error()));
    }
    auto index = parseIndex(rec.value().index());
    if (!index) return pv::fail(pv::errorf("failed to unmarshal index for mutation #%d: %w", i + 1, index.error()));
    Mutation m;
    m.KeyID = pv::toBytes(rec.keyid());
    m.Operation = SyncdMutation::SET;
    m.Version = rec.value().version();
    m.Index = std::move(*index);
    m.IndexMAC = generateIndexMAC(pv::view(rec.value().index()), (*keys)->Index.view());
    // Moved, not copied: an action may be most of the copy's memory.
    if (rec.value().has_value()) m.Action = std::move(*rec.mutable_value()->mutable_value());
    m.ValueMAC = pv::toBytes(rec.mac());
    m.PatchVersion = version;
    macs.push_back({m.IndexMAC, m.ValueMAC});
    out.push_back(std::move(m));
  }
  if (auto st = state_->DeleteAppStateVersion(ctx, name); !st) {
    return pv::fail(pv::errorf("failed to reset app state version in database: %w", st.error()));
  }
  if (auto st = state_->PutAppStateVersion(ctx, name, version, pv::view(hash)); !st) {
    return pv::fail(pv::errorf("failed to update app state version in the database: %w", st.error()));
  }
  if (auto st = state_->PutAppStateMutationMACs(ctx, name, version, macs); !st) {
    return pv::fail(pv::errorf("failed to insert added mutation MACs to the database: %w", st.error()));
  }
  return out;
}

}  // namespace tandri::appstate
