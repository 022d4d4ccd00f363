# libFuzzer options and starting inputs per target, shared by scripts/run-tests,
# scripts/fuzz and scripts/fuzz-coverage.
# One input that runs over 60 s is a hang (a slow machine under the sanitizers takes
# seconds for some honest inputs, which must not fail a run); the dictionaries give the text
# parsers the words a mutation of bytes rarely spells.
fuzz_options() { # target name
  local dir
  dir=$(dirname "${BASH_SOURCE[0]}")
  printf -- '-timeout=60 -rss_limit_mb=2048'
  case "$1" in
    sipmessage|sipstructured|engine|transactions|digest) printf -- ' -dict=%s/dict/sip.dict' "$dir" ;;
    sdp) printf -- ' -dict=%s/dict/sdp.dict' "$dir" ;;
    # Each saved account a settings file lists is read and written back whole, so the time
    # per input grows with the square of its length: in 10-minute runs the inputs grew to
    # the cap, and the rate fell to 1,670 a second at 2 KB and 1,940 at 1 KB. 512 bytes hold
    # a dozen sections, and every input of the kept corpus fits in 225.
    settings) printf -- ' -dict=%s/dict/settings.dict -max_len=512' "$dir" ;;
    # Every sample goes through eight filters twice; 1,024 samples (ten blocks) hold a few
    # key presses with their pauses, and longer audio only slows the run down.
    dtmftones) printf -- ' -max_len=2050' ;;
    # A header and a few dozen GSM frames or a few hundred samples reach every branch of the
    # readers and converters (every seed fits); each longer input only costs more decoding.
    wavfile) printf -- ' -max_len=1280' ;;
  esac
}

# Copies a target's starting inputs into Dir: the kept corpus (fuzz/corpus/<target>, minimised
# with -merge=1) and the hand-written seeds (fuzz/seeds/<target>).
fuzz_seed() { # target name, dir
  local dir d
  dir=$(dirname "${BASH_SOURCE[0]}")
  for d in "$dir/corpus/$1" "$dir/seeds/$1"; do
    if [ -d "$d" ]; then cp -r "$d/." "$2/"; fi
  done
}
