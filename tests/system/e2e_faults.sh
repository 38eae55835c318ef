#!/usr/bin/env bash
# The real kestova against faulty services: failure lines, undelivered answers in the console,
# exception reports, and no secret anywhere.
exec /usr/bin/python3 "$(dirname "$0")/e2e_faults.py"
