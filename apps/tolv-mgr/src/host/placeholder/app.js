// The file app.js was not included in this build.
