import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

// One script, one style sheet and the font files, all under /assets with 8-character hashes;
// nothing is inlined (the content security policy allows the program's own files only).
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  resolve: {
    alias: {
      '@fonts': here('./node_modules/@fontsource/schibsted-grotesk/files'),
      '@shell': here('../native/shell/page'),
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        // The style sheet is named after the page's entry, like its script.
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css'))
            ? 'assets/index-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
  },
});
