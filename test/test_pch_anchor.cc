// The precompiled GoogleTest headers need a translation unit to build in.
