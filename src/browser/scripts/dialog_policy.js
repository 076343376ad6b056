(function(){window.__brinvelDialog={accept:__ACCEPT__,prompt:__PROMPT__};return true;})()
