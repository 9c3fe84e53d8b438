// The file OrbitControls.js was not included in this build.
