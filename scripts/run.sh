#!/usr/bin/env bash
# Installs what is missing (Wine among it), builds what is out of date and
# starts the launcher; build/sorvel-launcher starts it again without this.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/sorvel-launcher
