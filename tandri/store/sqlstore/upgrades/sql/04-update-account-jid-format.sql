-- v4 -> v5 (compatible with v5+): Update account JID format
UPDATE tandri_device SET jid=REPLACE(jid, '.0', '');
