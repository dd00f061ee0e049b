#!/usr/bin/env bash
# Prints how many tests to run at once: twice as many as cores, since most of the suite waits on
# sockets, timers and the database rather than runs (on 2 cores 4 at once take 70 s instead of
# 97 s, and keep passing; 6 at once start to starve the tests that measure a deadline). At most
# 16, so that the instances the database tests start (up to 9 connections each, some tests two
# instances) stay well within the throwaway cluster's 400 connections on a machine of many cores,
# and the tests that measure a deadline are not starved there either.
set -euo pipefail
jobs=$((2 * $(nproc)))
echo $((jobs > 16 ? 16 : jobs))
