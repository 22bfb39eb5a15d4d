// App-state recovery: the phone's plain copy of a whole collection replaces the stored one. See
// processor.hpp. The copy is a gzip stream (RFC 1952) when it says so; inflating is bounded.
#include "tandri/appstate/processor.hpp"

#include "tandri/proto/runtime.hpp"

#include "common/format.hpp"

#include <zlib.h>

namespace tandri::appstate {

namespace {

using WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery;

// A failure before the gzip header was read whole is a failure to start.
pv::Result<std::string> gunzip(std::string_view in) {
  z_stream zs{};
  gz_header header{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return pv::fail(pv::errorf("failed to start decompressing: %w", pv::Error::make("zlib: out of memory")));
  }
  inflateGetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    std::string why;
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      why = "unexpected EOF";
    } else if (rc != Z_OK) {
      why = zs.msg ? zs.msg : "invalid data";
    } else if (out.size() > kMaxRecoveryBytes) {
      why = pv::format("inflated copy larger than %d bytes", kMaxRecoveryBytes);
    } else {
      continue;
    }
    inflateEnd(&zs);
    const bool started = header.done == 1;
    return pv::fail(pv::errorf(started ? "failed to decompress: %w" : "failed to start decompressing: %w",
                               pv::Error::make(started ? why : "gzip: invalid header")));
  }
  inflateEnd(&zs);
  return out;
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
  return proto::decodeAs<SyncdSnapshotRecovery>(pv::view(collectionSnapshot));
}

pv::Result<std::vector<Mutation>> Processor::ProcessRecovery(const Context& ctx, const SyncdSnapshotRecovery& recovery) {
  const std::string& hash = recovery.collectionlthash();
  if (hash.size() != 128) return pv::fail(pv::errorf("invalid lthash length: %d", hash.size()));
  const std::string& name = recovery.collectionname();
  const uint64_t version = recovery.version().version();

  std::vector<Mutation> out;
  std::vector<store::AppStateMutationMAC> macs;
  out.reserve(recovery.mutationrecords_size());
  for (int i = 0; i < recovery.mutationrecords_size(); ++i) {
    const auto& rec = recovery.mutationrecords(i);
    auto keys = getAppStateKey(ctx, pv::view(rec.keyid()));
    if (!keys) {
      return pv::fail(pv::errorf("failed to get key %x for mutation #%d: %w", pv::view(rec.keyid()), i + 1,
                                 keys.error()));
    }
    auto index = parseIndex(rec.value().index());
    if (!index) return pv::fail(pv::errorf("failed to unmarshal index for mutation #%d: %w", i + 1, index.error()));
    if (rec.mac().size() != 32) {
      return pv::fail(pv::errorf("invalid value MAC length for mutation #%d: %d", i + 1, rec.mac().size()));
    }
    Mutation m;
    m.KeyID = pv::toBytes(rec.keyid());
    m.Operation = SyncdMutation::SET;
    if (rec.value().has_value()) m.Action = rec.value().value();
    m.Version = rec.value().version();
    m.Index = std::move(*index);
    m.IndexMAC = generateIndexMAC(pv::view(rec.value().index()), (*keys)->Index.view());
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
