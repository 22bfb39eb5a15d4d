-- v5 -> v6 (compatible with v6+): Add facebook_uuid column to device table
ALTER TABLE tandri_device ADD COLUMN facebook_uuid uuid;
