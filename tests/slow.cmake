# Read by CTest after the discovered tests: the unit cases that run for tens of seconds, and
# minutes under the sanitizers or emulation, get the label "slow" beside "unit". They are
# exhaustive sweeps, large streams and a real wait for a time limit, whose work is the same on
# every run: the sanitizer build runs them once while it repeats the rest, to catch races. A
# name that a build does not have is passed over.
set_tests_properties(
  Utf8.ValidityAgreesWithRuneDecoding
  ColumnAlignerRandom.MatchesThePlainReference
  DecodeMutations.WholeAndPiecewiseAgreeAndNeverCrash
  CatalogueTest.ListStreamsA200MegabyteCatalogue
  PROPERTIES LABELS "unit;slow")
# A real wait for libcurl's time limits: its work is waiting, the same on every machine, so
# the runs under the sanitizers and emulation leave it out ("wait"); scripts/test runs it in
# the release build.
set_tests_properties(
  StallLimit.ARequestThatMovesTooLittleOrTooLongFails
  StallLimit.BurstsAreJudgedOverTheWholeWindow
  Multi.AStallEndsOnlyItsTransferOnTheFloorAsStreamWould
  PROPERTIES LABELS "unit;slow;wait")
