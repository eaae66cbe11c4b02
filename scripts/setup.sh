#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test both
# targets: the native Linux build and the 32-bit Windows DLL run under Wine.
# A quick no-op when everything is already present. `setup.sh rabbitmq`
# also installs RabbitMQ for scripts/rabbitmq_test.sh.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
pkg_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if [ "${1:-}" = "--charts" ]; then
  # Only gnuplot, for the benchmark chart (benchmarks/run_benchmarks.sh);
  # building and testing do not need it.
  have gnuplot || need+=(gnuplot-nox)
else
  have cmake || need+=(cmake)
  have g++ || need+=(g++)
  have i686-w64-mingw32-g++-posix || need+=(g++-mingw-w64-i686-posix)
  have i686-w64-mingw32-widl || need+=(mingw-w64-tools)
  pkg_installed googletest || need+=(googletest)
  pkg_installed libgtest-dev || need+=(libgtest-dev)
  pkg_installed libgmock-dev || need+=(libgmock-dev)
  pkg_installed libbenchmark-dev || need+=(libbenchmark-dev)
  pkg_installed python3-aiosmtpd || need+=(python3-aiosmtpd)
  pkg_installed libwine-dev || need+=(libwine-dev)
  pkg_installed wine32:i386 || need+=(wine wine32:i386 wine64)
  # MQTT forwarding: the broker and its clients for the tests, the C library
  # for the benchmark's reference publisher.
  pkg_installed mosquitto || need+=(mosquitto)
  pkg_installed mosquitto-clients || need+=(mosquitto-clients)
  pkg_installed libmosquitto-dev || need+=(libmosquitto-dev)
  # `setup.sh rabbitmq`: also RabbitMQ (with Erlang), for
  # scripts/rabbitmq_test.sh; not needed by scripts/test.sh.
  if [ "${1:-}" = rabbitmq ]; then
    pkg_installed rabbitmq-server || need+=(rabbitmq-server)
  fi
fi

if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
