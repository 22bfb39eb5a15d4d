-- v13 -> v14 (compatible with v8+): Add NCT salt table for cstoken derivation
CREATE TABLE tandri_nct_salt (
	our_jid TEXT PRIMARY KEY,
	salt    bytea NOT NULL,
	FOREIGN KEY (our_jid) REFERENCES tandri_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
