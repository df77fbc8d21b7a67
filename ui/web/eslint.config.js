// The page's lint: ESLint's and typescript-eslint's recommended rules, and React's rules of hooks
// (which know a hook only by its `useX` name). Warnings fail the run as errors do.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import { defineConfig, globalIgnores } from "eslint/config";
import tseslint from "typescript-eslint";

export default defineConfig([
  globalIgnores(["dist/", "node_modules/"]),
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, tseslint.configs.recommended, reactHooks.configs.flat.recommended],
    languageOptions: { ecmaVersion: 2022, sourceType: "module" },
    rules: {
      // `const { [id]: _gone, ...rest } = map` is how an entry is left out of a copy.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
]);
