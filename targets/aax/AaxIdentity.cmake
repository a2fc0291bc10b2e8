# The AAX module's identity as the framework hands it to an AAX host: the module (CMakeLists.txt
# here) and the test that checks what the framework generates from it (tests/aax) both read it.
#   effect identifier        AAX_IDENTIFIER
#   package names, in order  DESCRIPTION, then PLUGIN_NAME
#   package version          VERSION (0x20000)
#   category                 AAX_CATEGORY (the effect category, 0x2000)
#   manufacturer/product ID  PLUGIN_MANUFACTURER_CODE / PLUGIN_CODE
set(CORVANE_AAX_IDENTITY
    PRODUCT_NAME "Corvane"
    PLUGIN_NAME "Corvane"
    DESCRIPTION "Dialogue microphone alignment"
    COMPANY_NAME "Quillmoor"
    VERSION 2.0.0
    PLUGIN_MANUFACTURER_CODE Qlmr
    PLUGIN_CODE CrV2
    AAX_IDENTIFIER com.quillmoor.corvane.aax
    AAX_CATEGORY ePlugInCategory_Effect
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT FALSE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE)
