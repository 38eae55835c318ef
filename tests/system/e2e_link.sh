#!/usr/bin/env bash
# Twelve quick presses against the fake iLink service's real rules.
exec /usr/bin/python3 "$(dirname "$0")/e2e_link.py"
