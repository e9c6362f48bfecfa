"""The data tools of veq_sdk: the `.veqmodel` format (schema, encoder, container framing), seeded
test networks and the fixture files built from them, and the helpers that tools, tests and
benchmarks share. A development package: it never ships in the module's wheel."""
