-- v11 -> v12 (compatible with v8+): Add sender timestamp and prune index for privacy tokens
ALTER TABLE tandri_privacy_tokens ADD COLUMN sender_timestamp BIGINT;
CREATE INDEX idx_tandri_privacy_tokens_our_jid_timestamp ON tandri_privacy_tokens (our_jid, timestamp);
