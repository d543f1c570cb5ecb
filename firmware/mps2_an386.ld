/* Memory of QEMU's mps2-an386: code in SSRAM1 from address 0, data in
 * SSRAM2/3 from 0x20000000 (1 MiB of it used here). */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 1M
}

ENTRY(orb_iot_reset_handler)

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) } > FLASH

  /* The codec and the image have no static constructors; any that crept in
   * would never run, so the link fails instead. */
  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported")

  .data :
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
