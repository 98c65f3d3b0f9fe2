#!/bin/sh
# Stands in for the browser: remembers every address Tolvane asks the desktop to open.
printf '%s\n' "$1" >> "$TOLVANE_E2E_OPENED_URLS"
