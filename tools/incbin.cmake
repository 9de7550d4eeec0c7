# Writes an assembler file that embeds FILE as the symbols SYMBOL and SYMBOL_end.
file(TO_CMAKE_PATH "${FILE}" f)
file(WRITE "${OUT}" "    .section .rodata\n    .global ${SYMBOL}\n    .global ${SYMBOL}_end\n    .balign 16\n${SYMBOL}:\n    .incbin \"${f}\"\n${SYMBOL}_end:\n    .byte 0\n    .section .note.GNU-stack,\"\",@progbits\n")
