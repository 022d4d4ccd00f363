# The labels of the discovered tests, by suite: run by ctest after it has read the tests
# discovered in each executable (the build writes the calls, one a test executable).
#
# Every test keeps its folder's label ("qt" for the suites on Qt's event loop, which the
# ThreadSanitizer run leaves out; "stack" for the others) and gets the label of its cost:
#   fast     unit suites that need no server and run in a few seconds: `ctest -L fast`
#            is the quick run
#   interop  suites that start the lab's servers and phones (Kamailio, SIPp, baresip,
#            dnsmasq, stund) or the command-line phone: the interop folder's, and the
#            window's live calls
#   loss     the long runs over lossy paths, interop suites too
# A suite named in none of the lists runs in the full suite only: a new suite is not fast
# until it is listed here.

set(QUOREL_FAST_SUITES
  # base
  HexEncode ParseInt32 StartsWithFolded
  # net
  IpUtils SockErrors SrvOrder SrvResolver UdpSocket
  # media
  AudioBackend AudioResampler CodecGsm CodecPcm CodecRegistry CodecSpeex CodecThreads
  DtmfDuplicates DtmfToneReceiver FileAudio G711Reference JitterBuffer JitterBufferScript LossyCodec
  Microphone MicrophoneThread PcmCodec PortAudioTest Rtcp RtpPacket RtpSession RtpSessionRtcp
  SpeexLibrary TelephoneEvent
  # clips
  DtmfTalkOff GsmWav Recorder Sounds TextToSpeech WavClip WavConvert WavConvertTest WavFile WavStream
  # sip
  ApplyCodec CallFlowTest CallMedia CallRtcp CallStateGroups ChooseCodec Conference CredentialsLine
  DigestResponse EchoResponses Engine EngineTest FinalResponse Guids MD5Hex NewCNonce
  ReferenceDigest RegExpiry ReplyTarget RequestsTest RetransmissionScheduleTest RetransmissionTest
  Rfc4475 RtpPortPool ServiceFailoverTest StatusCodes TAccount TCallBuilderTest TCallResponseTest
  TCallTest TSipAccounts TSipMessage TSipMessageRules
  # app: the settings file, the command line and the passwords, without a window or a bus
  CliCallEnd CliCommands CliEventPrinter CliOptions CliSeconds IniFile InstanceLinkName
  PasswordCipher PasswordKey PasswordKeyFile PasswordKeyWithoutStore PhoneLinesTest
  PhoneSettingsTest SettingsInput SettingsPath)

set(QUOREL_LOSS_SUITES LossRun)
# Lab suites outside the interop folder: the window on a real line.
set(QUOREL_INTEROP_SUITES LiveCallTest LiveOutageTest)

# Labels every test of Target: FolderLabel, and its cost.
function(quorel_label_tests Target FolderLabel)
  foreach(test IN LISTS ${Target}_TESTS)
    # "Suite.Case", or "Prefix/Suite.Case/Parameter" for a parameterised suite.
    string(REGEX REPLACE "^([^/.]+/)?([^/.]+)\\..*$" "\\2" suite "${test}")
    # ctest reads this file without the project's policies: no if(IN_LIST) here.
    list(FIND QUOREL_LOSS_SUITES "${suite}" loss)
    list(FIND QUOREL_INTEROP_SUITES "${suite}" interop)
    list(FIND QUOREL_FAST_SUITES "${suite}" fast)
    set(labels ${FolderLabel})
    if(loss GREATER -1)
      list(APPEND labels interop loss)
    elseif(Target STREQUAL "test_interop" OR interop GREATER -1)
      list(APPEND labels interop)
    elseif(fast GREATER -1)
      list(APPEND labels fast)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()
