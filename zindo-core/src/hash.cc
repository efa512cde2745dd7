// Key hashing: fingerprints, fingerprint widths and home slots.
