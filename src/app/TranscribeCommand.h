#pragma once

namespace tolvane {

// `tolvane transcribe FILE [options]`: transcribes an audio file with the on-device recognizer
// and prints the text or JSON. Runs without a display. `argc`/`argv` follow the subcommand name.
// Returns the process exit code.
int runTranscribeCommand(int argc, char** argv);

} // namespace tolvane
