// The object the suites' precompiled header is built for; it has no code.
