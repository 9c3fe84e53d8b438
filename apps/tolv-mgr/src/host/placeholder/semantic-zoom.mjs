// The file semantic-zoom.mjs was not included in this build.
