// The documents are assembled into read-only data straight from their XML
// files (VQ_NODE_DOCS_DIR is set by the build), so the source holds no copy
// of them. Each is followed by a zero byte that is not part of its size.
__asm__(
    ".pushsection .rodata.vq_node_documents,\"a\",@progbits\n"
    ".global vq_device_node_document_begin\n"
    ".hidden vq_device_node_document_begin\n"
    ".global vq_device_node_document_end\n"
    ".hidden vq_device_node_document_end\n"
    ".global vq_module_node_document_begin\n"
    ".hidden vq_module_node_document_begin\n"
    ".global vq_module_node_document_end\n"
    ".hidden vq_module_node_document_end\n"
    "vq_device_node_document_begin:\n"
    ".incbin \"" VQ_NODE_DOCS_DIR
    "/node_props.xml\"\n"
    "vq_device_node_document_end:\n"
    ".byte 0\n"
    "vq_module_node_document_begin:\n"
    ".incbin \"" VQ_NODE_DOCS_DIR
    "/module_node_props.xml\"\n"
    "vq_module_node_document_end:\n"
    ".byte 0\n"
    ".popsection\n");
